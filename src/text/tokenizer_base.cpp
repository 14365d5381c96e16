// Defaults of the tokeniser interface and the reading of resource files.
#include "text/tokenizer_base.hpp"

#include <fstream>

#include "transform/transform_base.hpp"

namespace ruvo {

std::vector<int> PretrainedTokenizerBase::build_inputs_with_special_tokens(const std::vector<int>& ids) const {
  std::vector<int> framed;
  framed.reserve(ids.size() + 2);
  framed.push_back(cls_token_id);
  framed.insert(framed.end(), ids.begin(), ids.end());
  framed.push_back(sep_token_id);
  return framed;
}

std::string tokenizer_resource_path(const std::string& lib_dir, const std::string& model_name,
                                    const std::string& suffix) {
  // The name comes from the archive and is joined to a folder: it must stay inside it.
  if (model_name.empty() || model_name == "." || model_name == ".." ||
      model_name.find_first_of(std::string("/\0", 2)) != std::string::npos) {
    std::string shown;
    for (const char c : model_name) {
      if (static_cast<unsigned char>(c) < 0x20) {
        static const char digits[] = "0123456789abcdef";
        shown += std::string("\\x") + digits[(c >> 4) & 0xF] + digits[c & 0xF];
      } else {
        shown += c;
      }
    }
    load_error("tokenizer model name is not a file name: \"" + shown + "\"");
  }
  return lib_dir + "/pytorch_vocab_pb/" + model_name + suffix;
}

bool parse_resource_file(const std::string& path, google::protobuf::Message& message) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  return message.ParseFromIstream(&file);
}

}  // namespace ruvo
