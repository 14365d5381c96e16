// The C interface over SentencePiece: nothing of SentencePiece (nor its own copy of
// protobuf) is seen by the code that loads this library.
#include "text/sentencepiece_c.h"

#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <sentencepiece_processor.h>

// An opaque handle owning one processor. It is created by ruvo_sp_load and destroyed only by
// ruvo_sp_free.
struct ruvo_sp_model {
  sentencepiece::SentencePieceProcessor processor;
};

namespace {

// At most error_size - 1 bytes are copied and the buffer is always terminated; nothing is written
// when error is null or error_size is 0.
void copy_message(const char* message, char* error, size_t error_size) {
  if (error == nullptr || error_size == 0) return;
  std::strncpy(error, message, error_size - 1);
  error[error_size - 1] = '\0';
}

}  // namespace

extern "C" {

// On success the caller owns the returned handle. On any failure it gets null and the message in
// error, and no exception leaves through the C boundary.
ruvo_sp_model* ruvo_sp_load(const char* path, char* error, size_t error_size) {
  try {
    auto model = std::make_unique<ruvo_sp_model>();
    const auto status = model->processor.Load(path);
    if (!status.ok()) {
      copy_message(status.ToString().c_str(), error, error_size);
      return nullptr;
    }
    return model.release();
  } catch (const std::exception& failure) {
    copy_message(failure.what(), error, error_size);
  } catch (...) {
    copy_message("unknown failure", error, error_size);
  }
  return nullptr;
}

void ruvo_sp_free(ruvo_sp_model* model) { delete model; }

int ruvo_sp_piece_size(const ruvo_sp_model* model) { return model->processor.GetPieceSize(); }

int ruvo_sp_piece_to_id(const ruvo_sp_model* model, const char* piece, size_t size) {
  return model->processor.PieceToId(std::string(piece, size));
}

// The sink receives each piece in order; its bytes are valid only during that call. The return
// value is 0 on success and 1 when encoding fails or throws.
int ruvo_sp_encode_as_pieces(const ruvo_sp_model* model, const char* text, size_t size, ruvo_sp_piece_sink sink,
                             void* context) {
  try {
    std::vector<std::string> pieces;
    if (!model->processor.Encode(std::string(text, size), &pieces).ok()) return 1;
    for (const auto& piece : pieces) sink(context, piece.data(), piece.size());
    return 0;
  } catch (...) {
    return 1;
  }
}

}  // extern "C"
