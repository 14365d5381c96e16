/* C interface of the small library that alone links SentencePiece; loaded at run time. */
#ifndef RUVO_TEXT_SENTENCEPIECE_C_H
#define RUVO_TEXT_SENTENCEPIECE_C_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ruvo_sp_model ruvo_sp_model;

/* Receives one piece of an encoded text: its UTF-8 bytes and their count. */
typedef void (*ruvo_sp_piece_sink)(void* context, const char* piece, size_t size);

/* Loads a model file: the model, or null with the library's message copied into
   `error` (at most error_size bytes, NUL-terminated). */
ruvo_sp_model* ruvo_sp_load(const char* path, char* error, size_t error_size);

void ruvo_sp_free(ruvo_sp_model* model);

int ruvo_sp_piece_size(const ruvo_sp_model* model);

/* The piece's id; the model's unknown id for a piece it lacks. */
int ruvo_sp_piece_to_id(const ruvo_sp_model* model, const char* piece, size_t size);

/* Hands every piece of the text to `sink`, in order; 0 on success. */
int ruvo_sp_encode_as_pieces(const ruvo_sp_model* model, const char* text, size_t size, ruvo_sp_piece_sink sink,
                             void* context);

#ifdef __cplusplus
}
#endif

#endif
