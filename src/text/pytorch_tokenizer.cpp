// The front of the transformer tokenisers.
#include "text/pytorch_tokenizer.hpp"

#include <algorithm>
#include <stdexcept>

#include "text/bpe_tokenizer.hpp"
#include "text/sentencepiece_tokenizer.hpp"
#include "text/wordpiece_tokenizer.hpp"
#include "util/logging.hpp"

namespace ruvo {

PytorchTokenizer::PytorchTokenizer(spec::PytorchNLPModelType type, const std::string& name,
                                   const std::string& lib_dir)
    : model_type(type),
      model_name(name),
      lower_case_models{{"bert-base-uncased", true},
                        {"distilbert-base-uncased", true},
                        {"distilbert-base-uncased-distilled-squad", true},
                        {"bert-large-uncased", true},
                        {"bert-base-cased", false},
                        {"bert-large-cased", false},
                        {"bert-base-multilingual-uncased", true},
                        {"bert-base-multilingual-cased", false},
                        {"distilbert-base-multilingual-cased", false},
                        {"bert-base-chinese", false},
                        {"bert-base-german-cased", false},
                        {"bert-large-uncased-whole-word-masking", true},
                        {"bert-large-cased-whole-word-masking", false},
                        {"bert-large-uncased-whole-word-masking-finetuned-squad", true},
                        {"bert-large-cased-whole-word-masking-finetuned-squad", false},
                        {"bert-base-cased-finetuned-mrpc", false},
                        {"bert-base-german-dbmdz-cased", false},
                        {"bert-base-german-dbmdz-uncased", true},
                        {"bert-base-finnish-cased-v1", false},
                        {"bert-base-finnish-uncased-v1", true}} {
  const auto listed = lower_case_models.find(model_name);
  // A name missing from the table gets no lower-casing. Only the BERT and DISTILBERT tokenizers
  // receive the flag.
  const bool lower_case = listed != lower_case_models.end() && listed->second;
  switch (model_type) {
    case spec::BERT:
    case spec::DISTILBERT:
      tokenizer = std::make_unique<BertTokenizer>(model_name, lower_case, lib_dir);
      break;
    case spec::XLNET:
      tokenizer = std::make_unique<XLNetTokenizer>(model_name, lib_dir);
      break;
    case spec::ROBERTA:
      tokenizer = std::make_unique<RobertaTokenizer>(model_name, lib_dir);
      break;
    case spec::ALBERT:
      tokenizer = std::make_unique<AlbertTokenizer>(model_name, lib_dir);
      break;
    case spec::CAMEMBERT:
      tokenizer = std::make_unique<CamembertTokenizer>(model_name, lib_dir);
      break;
    case spec::XLM_ROBERTA:
      tokenizer = std::make_unique<XLMRobertaTokenizer>(model_name, lib_dir);
      break;
    case spec::XLM:
      break;
    default:
      RUVO_LOG_ERROR << "unknown tokenizer type";
  }
}

// The output columns hold long values laid out in three blocks of max_seq_length columns: token
// ids, then the mask, then token type ids. The row count is the smallest of the input column and
// all outputs.
void PytorchTokenizer::encode_plus(std::size_t input, const std::vector<std::size_t>& outputs, RuvoFrame& frame,
                                   bool add_special_tokens, int max_seq_length, bool pad_to_max_length) const {
  const std::vector<std::string>& texts = frame.columns[input].get<std::string>();
  // Rows that some output lacks are not written.
  std::size_t rows = texts.size();
  for (const std::size_t output : outputs) rows = std::min(rows, frame.columns[output].get<long>().size());
  for (std::size_t row = 0; row < rows; ++row) {
    encode_plus(texts[row], row, outputs, frame, add_special_tokens, max_seq_length, pad_to_max_length);
  }
}

void PytorchTokenizer::encode_plus(const std::string& text, std::size_t row, const std::vector<std::size_t>& outputs,
                                   RuvoFrame& frame, bool add_special_tokens, int max_seq_length,
                                   bool pad_to_max_length) const {
  const std::size_t n = static_cast<std::size_t>(max_seq_length);
  std::vector<int> ids = tokenizer->convert_text_to_ids(text);
  // Truncating to n - 2 leaves room for two special tokens. For example, with n = 8 and 10 ids, 6
  // ids are kept and the two XLNet special tokens fill the row.
  if (ids.size() > n - 2) ids.resize(n - 2);
  if (add_special_tokens) ids = tokenizer->build_inputs_with_special_tokens(ids);
  const std::vector<int> type_ids = tokenizer->create_token_type_ids_from_sequences(ids);
  const std::size_t m = ids.size();
  const auto put = [&](std::size_t output, long value) { frame.columns[outputs[output]].get<long>()[row] = value; };
  // Here only the first min(m, n) positions are written, and later columns of the row keep their
  // earlier values.
  if (!pad_to_max_length || m >= n) {
    for (std::size_t k = 0; k < std::min(m, n); ++k) {
      put(k, ids[k]);
      put(n + k, 1);
      put(2 * n + k, type_ids[k]);
    }
    return;
  }
  // With n = 5 and m = 3 under left padding, positions 0 and 1 hold padding and positions 2 to 4
  // hold tokens. Right padding puts tokens at 0 to 2 and padding at 3 and 4.
  const std::size_t p = n - m;
  const long pad_id = tokenizer->pad_token_id;
  const long pad_type = tokenizer->pad_token_type_id();
  const std::size_t first_token = tokenizer->padding_right() ? 0 : p;
  const std::size_t first_pad = tokenizer->padding_right() ? m : 0;
  for (std::size_t k = 0; k < m; ++k) {
    put(first_token + k, ids[k]);
    put(n + first_token + k, 1);
    put(2 * n + first_token + k, type_ids[k]);
  }
  for (std::size_t k = 0; k < p; ++k) {
    put(first_pad + k, pad_id);
    // The mask block gets 1 for a token and 0 for padding.
    put(n + first_pad + k, 0);
    put(2 * n + first_pad + k, pad_type);
  }
}

}  // namespace ruvo
