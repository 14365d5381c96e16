// The SentencePiece tokenisers and the run-time loading of the SentencePiece wrapper.
#include "text/sentencepiece_tokenizer.hpp"

#include <dlfcn.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <cstdlib>

#include "text/unicode_text.hpp"
#include "transform/transform_base.hpp"
#include "util/load_library.hpp"
#include "util/logging.hpp"

namespace ruvo {

// Pointers with the exact signatures of the C interface, filled in once by load_api.
struct SentencePieceModel::Api {
  decltype(&ruvo_sp_load) load;
  decltype(&ruvo_sp_free) free;
  decltype(&ruvo_sp_piece_size) piece_size;
  decltype(&ruvo_sp_piece_to_id) piece_to_id;
  decltype(&ruvo_sp_encode_as_pieces) encode_as_pieces;
};

namespace {

// The folder of the module or program holding this code: the wrapper is built and
// installed beside it.
std::string own_folder() {
  Dl_info info{};
  // dladdr on a function of this code names the loaded file that holds it; "." is the fallback
  // when it cannot.
  if (dladdr(reinterpret_cast<void*>(&own_folder), &info) == 0 || info.dli_fname == nullptr) return ".";
  std::string file = info.dli_fname;
  // A program started by a relative path is named relative to the working directory.
  if (file.empty() || file[0] != '/') {
    // realpath with a null buffer allocates with malloc, hence std::free. If it fails, the
    // relative name is kept.
    char* absolute = realpath(file.c_str(), nullptr);
    if (absolute != nullptr) {
      file = absolute;
      std::free(absolute);
    }
  }
  const auto slash = file.rfind('/');
  return slash == std::string::npos ? "." : file.substr(0, slash);
}

template <typename Fn>
void find_symbol(void* handle, const char* name, Fn& target, const std::string& path) {
  // The untyped symbol is cast to the exact pointer type of its field, and a missing symbol aborts
  // the load.
  target = reinterpret_cast<Fn>(util::get_symbol_from_library(handle, name));
  if (target == nullptr) load_error(std::string("the SentencePiece library ") + path + " lacks " + name);
}

// Loaded once and kept open until the process ends; a failed load is tried again
// by the next model that needs it.
const SentencePieceModel::Api* load_api() {
  // A function-local static is initialised once, even with concurrent callers. If an exception
  // leaves the lambda, api stays uninitialised and the next call runs the lambda again.
  static const auto* api = [] {
    const std::string path = own_folder() + "/" + sentencepiece_library_name;
    void* handle = nullptr;
    util::load_library(path, &handle);
    if (handle == nullptr) load_error("cannot load the SentencePiece library " + path);
    auto* table = new SentencePieceModel::Api{};
    find_symbol(handle, "ruvo_sp_load", table->load, path);
    find_symbol(handle, "ruvo_sp_free", table->free, path);
    find_symbol(handle, "ruvo_sp_piece_size", table->piece_size, path);
    find_symbol(handle, "ruvo_sp_piece_to_id", table->piece_to_id, path);
    find_symbol(handle, "ruvo_sp_encode_as_pieces", table->encode_as_pieces, path);
    return table;
  }();
  return api;
}

void collect_piece(void* context, const char* piece, size_t size) {
  // Each piece is copied, because its bytes are valid only during the callback.
  static_cast<std::vector<std::string>*>(context)->emplace_back(piece, size);
}

const std::string word_start = "\xE2\x96\x81";

// compare with a length past the end of a shorter piece compares the whole piece, so a short piece
// gives false instead of throwing.
bool starts_with_marker(const std::string& piece) { return piece.compare(0, word_start.size(), word_start) == 0; }

}  // namespace

SentencePieceModel::SentencePieceModel(const std::string& path) : api(nullptr) {
#ifdef RUVO_NO_DEEPBIND
  // Without deep binding SentencePiece's own protobuf binds to the process's and crashes it.
  load_error("cannot load the SentencePiece model " + path +
             ": this build cannot isolate the SentencePiece library (no RTLD_DEEPBIND)");
#endif
  api = load_api();
  char error[512] = {};
  // The zero-filled buffer leaves an empty message if the library writes none.
  model = api->load(path.c_str(), error, sizeof error);
  if (model == nullptr) load_error("cannot load the SentencePiece model " + path + ": " + error);
}

// The model is freed through the same library that created it.
SentencePieceModel::~SentencePieceModel() { api->free(model); }

std::vector<std::string> SentencePieceModel::encode_as_pieces(const std::string& text) const {
  std::vector<std::string> pieces;
  // A failed encoding leaves no pieces, as the library's own EncodeAsPieces does.
  if (api->encode_as_pieces(model, text.data(), text.size(), &collect_piece, &pieces) != 0) pieces.clear();
  return pieces;
}

int SentencePieceModel::piece_to_id(const std::string& piece) const {
  return api->piece_to_id(model, piece.data(), piece.size());
}

int SentencePieceModel::piece_size() const { return api->piece_size(model); }

SentencePieceTextTokenizer::SentencePieceTextTokenizer(spec::PytorchNLPModelType type, bool lower,
                                                       const Tokens& tokens, const std::string& model_name,
                                                       const std::string& lib_dir)
    : lower_case(lower), special(tokens) {
  model_type = type;
  // The model must load before token_id runs, because token_id looks up the special pieces in it.
  sp_processor = std::make_unique<SentencePieceModel>(tokenizer_resource_path(lib_dir, model_name, "-spiece.model"));
  UErrorCode status = U_ZERO_ERROR;
  lower_transliterator.reset(icu::Transliterator::createInstance("Lower", UTRANS_FORWARD, status));
  if (U_FAILURE(status) || !lower_transliterator) {
    load_error(std::string("cannot create the Lower transliterator: ") + u_errorName(status));
  }
  token_id();
}

void SentencePieceTextTokenizer::token_id() {
  unk_token_id = sp_processor->piece_to_id(special.unk);
  pad_token_id = sp_processor->piece_to_id(special.pad);
  cls_token_id = sp_processor->piece_to_id(special.cls);
  sep_token_id = sp_processor->piece_to_id(special.sep);
  mask_token_id = sp_processor->piece_to_id(special.mask);
}

// The steps run in order: optional whitespace collapsing, replacing the quote pairs, optional
// accent stripping, then optional lower-casing.
std::string SentencePieceTextTokenizer::preprocess_text(const std::string& text) const {
  icu::UnicodeString unicode = from_utf8(text);
  if (collapse_whitespace) {
    const auto fields = split_on_space_runs(unicode, 1024);
    if (!fields.empty()) {
      // The fields are joined with single 0x20 units; when no fields come back, the text is left
      // unchanged.
      unicode = fields[0];
      for (std::size_t i = 1; i < fields.size(); ++i) {
        unicode.append(static_cast<char16_t>(0x20));
        unicode.append(fields[i]);
      }
    }
  }
  // findAndReplace replaces every occurrence, not only the first.
  unicode.findAndReplace(icu::UnicodeString(u"``"), icu::UnicodeString(u"\""));
  unicode.findAndReplace(icu::UnicodeString(u"''"), icu::UnicodeString(u"\""));
  if (!keep_accents) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
    if (U_FAILURE(status) || nfkd == nullptr) {
      // Without the normaliser the accents stay.
      RUVO_LOG_ERROR << "getNFKDInstance failed";
    } else {
      const icu::UnicodeString normalized = nfkd->normalize(unicode, status);
      if (U_FAILURE(status)) RUVO_LOG_ERROR << "normalize failed";
      icu::UnicodeString kept;
      // Units are tested one at a time. A decomposed "é" is "e" followed by a mark of class 230,
      // so only "e" is kept. Surrogate halves have class 0, so characters outside the BMP are
      // always kept whole.
      for (int32_t i = 0; i < normalized.length(); ++i) {
        const char16_t unit = normalized.charAt(i);
        if (nfkd->getCombiningClass(unit) == 0) kept.append(unit);
      }
      unicode = kept;
    }
  }
  if (lower_case) lower_transliterator->transliterate(unicode);
  return to_utf8(unicode);
}

std::vector<std::string> SentencePieceTextTokenizer::tokenize(const std::string& text) const {
  std::vector<std::string> result;
  for (const auto& piece : sp_processor->encode_as_pieces(preprocess_text(text))) {
    const std::size_t size = piece.size();
    // A piece ending in a digit and then a comma, such as "1990,", is encoded again without its
    // comma. The resulting pieces are followed by a separate "," piece.
    if (size > 1 && piece[size - 1] == ',' && piece[size - 2] >= '0' && piece[size - 2] <= '9') {
      std::string digits = piece.substr(0, size - 1);
      // After an erase the search resumes at the same position, because the following bytes have
      // shifted into it.
      for (auto at = digits.find(word_start); at != std::string::npos; at = digits.find(word_start, at)) {
        digits.erase(at, word_start.size());
      }
      std::vector<std::string> current = sp_processor->encode_as_pieces(digits);
      // When the original piece lacks the prefix but the new encoding starts with it, a piece that
      // is only the prefix is dropped; otherwise the prefix is trimmed from the first piece.
      if (!starts_with_marker(piece) && !current.empty() && starts_with_marker(current[0])) {
        if (current[0] == word_start) {
          current.erase(current.begin());
        } else {
          current[0].erase(0, word_start.size());
        }
      }
      current.emplace_back(",");
      result.insert(result.end(), current.begin(), current.end());
    } else {
      result.push_back(piece);
    }
  }
  return result;
}

std::vector<int> SentencePieceTextTokenizer::convert_text_to_ids(const std::string& text) {
  std::vector<int> ids;
  for (const auto& piece : tokenize(preprocess_text(text))) ids.push_back(sp_processor->piece_to_id(piece));
  return ids;
}

AlbertTokenizer::AlbertTokenizer(const std::string& model_name, const std::string& lib_dir)
    : SentencePieceTextTokenizer(spec::ALBERT, true, {"<unk>", "[SEP]", "<pad>", "[CLS]", "[MASK]"}, model_name,
                                 lib_dir) {}

std::vector<int> AlbertTokenizer::create_token_type_ids_from_sequences(const std::vector<int>& ids) const {
  // Every position gets type 0.
  return std::vector<int>(ids.size(), 0);
}

XLNetTokenizer::XLNetTokenizer(const std::string& model_name, const std::string& lib_dir)
    : SentencePieceTextTokenizer(spec::XLNET, false, {"<unk>", "<sep>", "<pad>", "<cls>", "<mask>"}, model_name,
                                 lib_dir) {}

std::vector<int> XLNetTokenizer::build_inputs_with_special_tokens(const std::vector<int>& ids) const {
  std::vector<int> framed(ids);
  // The special ids are appended at the end: [7, 8] becomes [7, 8, sep, cls].
  framed.push_back(sep_token_id);
  framed.push_back(cls_token_id);
  return framed;
}

std::vector<int> XLNetTokenizer::create_token_type_ids_from_sequences(const std::vector<int>& ids) const {
  std::vector<int> types(ids.size(), 0);
  // Only a final cls gets type 2, so [7, 8, sep, cls] gives [0, 0, 0, 2].
  if (!ids.empty() && ids.back() == cls_token_id) types.back() = 2;
  return types;
}

SentencePieceOffsetTokenizer::SentencePieceOffsetTokenizer(spec::PytorchNLPModelType type,
                                                           std::map<std::string, int> specials, int offset,
                                                           const std::string& model_name,
                                                           const std::string& lib_dir)
    : special_token_ids(std::move(specials)), id_offset(offset) {
  model_type = type;
  sp_processor =
      std::make_unique<SentencePieceModel>(tokenizer_resource_path(lib_dir, model_name, "-sentencepiece.bpe.model"));
  const int before = static_cast<int>(special_token_ids.size());
  special_token_ids["<mask>"] = sp_processor->piece_size() + before;
  token_id();
}

int SentencePieceOffsetTokenizer::convert_token_to_id(const std::string& token) const {
  const auto special = special_token_ids.find(token);
  if (special != special_token_ids.end()) return special->second;
  const int id = sp_processor->piece_to_id(token);
  // Names in the table keep their fixed ids. Model id 0 maps to unk_token_id, and any other model
  // id is shifted: with offset 4, model id 10 becomes 14.
  return id == 0 ? unk_token_id : id + id_offset;
}

void SentencePieceOffsetTokenizer::token_id() {
  // unk_token_id is set first because later lookups that get model id 0 return it.
  unk_token_id = convert_token_to_id("<unk>");
  sep_token_id = convert_token_to_id("</s>");
  cls_token_id = convert_token_to_id("<s>");
  pad_token_id = convert_token_to_id("<pad>");
  mask_token_id = convert_token_to_id("<mask>");
}

std::vector<std::string> SentencePieceOffsetTokenizer::tokenize(const std::string& text) const {
  // Unlike the other SentencePiece tokenisers, the text goes to the model without preprocessing.
  return sp_processor->encode_as_pieces(text);
}

std::vector<int> SentencePieceOffsetTokenizer::convert_text_to_ids(const std::string& text) {
  std::vector<int> ids;
  for (const auto& piece : tokenize(text)) ids.push_back(convert_token_to_id(piece));
  return ids;
}

std::vector<int> SentencePieceOffsetTokenizer::create_token_type_ids_from_sequences(
    const std::vector<int>& ids) const {
  return std::vector<int>(ids.size(), 0);
}

CamembertTokenizer::CamembertTokenizer(const std::string& model_name, const std::string& lib_dir)
    : SentencePieceOffsetTokenizer(spec::CAMEMBERT, {{"<s>NOTUSED", 0}, {"<pad>", 1}, {"</s>NOTUSED", 2}, {"<unk>", 3}},
                                   4, model_name, lib_dir) {}

XLMRobertaTokenizer::XLMRobertaTokenizer(const std::string& model_name, const std::string& lib_dir)
    : SentencePieceOffsetTokenizer(spec::XLM_ROBERTA, {{"<s>", 0}, {"<pad>", 1}, {"</s>", 2}, {"<unk>", 3}}, 1,
                                   model_name, lib_dir) {}

}  // namespace ruvo
