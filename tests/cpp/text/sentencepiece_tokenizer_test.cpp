// The SentencePiece families over small unigram models written at test time, through
// the separately loaded SentencePiece library.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "text/sentencepiece_tokenizer.hpp"
#include "tokenizer_files.hpp"

namespace ruvo {
namespace {

using testing::TokenizerFiles;

// These numbers are written as each piece's type field.
enum PieceType { normal = 1, unknown = 2, control = 3 };

struct Piece {
  std::string text;
  float score;
  PieceType type;
};

// Writes the protobuf base-128 varint: seven low bits per byte, high bit set while more follow;
// 300 becomes 0xAC 0x02, and the do-while gives 0 a single zero byte.
std::string varint(std::uint64_t value) {
  std::string out;
  do {
    const auto low = static_cast<char>(value & 0x7F);
    value >>= 7;
    out += static_cast<char>(low | (value ? 0x80 : 0));
  } while (value);
  return out;
}

// A length-delimited field: key number<<3 | 2, then the length, then the bytes; field(1, "ab")
// gives 0x0A 0x02 'a' 'b'.
std::string field(int number, const std::string& bytes) { return varint(number << 3 | 2) + varint(bytes.size()) + bytes; }

// A unigram model message: its pieces, an identity normaliser that adds the word-start
// marker and collapses white space.
std::string unigram_model(const std::vector<Piece>& pieces) {
  std::string model;
  for (const auto& piece : pieces) {
    char score[4];
    std::memcpy(score, &piece.score, 4);
    // Each piece message holds its text as field 1, its score as field 2 with wire type 5, the
    // float's four bytes copied as stored in memory, and its type as varint field 3.
    const std::string body = field(1, piece.text) + varint(2 << 3 | 5) + std::string(score, 4) + varint(3 << 3) +
                             varint(piece.type);
    model += field(1, body);
  }
  model += field(2, varint(3 << 3) + varint(1));
  model += field(3, field(1, "identity") + varint(3 << 3) + varint(1) + varint(4 << 3) + varint(1) +
                        varint(5 << 3) + varint(1));
  return model;
}

// The word-start marker ▁ in UTF-8; pieces that begin a word start with it.
const std::string marker = "\xE2\x96\x81";

// Builds without deep binding (sanitizers) refuse SentencePiece models.
class SentencePieceTest : public ::testing::Test {
 protected:
  // Fixtures derived from this class report skipped, not failed, in builds defining
  // RUVO_NO_DEEPBIND.
  void SetUp() override {
#ifdef RUVO_NO_DEEPBIND
    GTEST_SKIP() << "SentencePiece needs RTLD_DEEPBIND";
#endif
  }
};

using SentencePieceOffsetTokenizers = SentencePieceTest;
using SentencePieceTextTokenizers = SentencePieceTest;

// <unk> 0, <s> 1, </s> 2, then ▁ab 3, a 4, ▁ 5, then fillers up to `count` pieces.
std::vector<Piece> offset_pieces(int count, bool sentence_marks) {
  // <unk> is always id 0; with sentence marks ▁ab, a and ▁ land at 3, 4 and 5, without them at 1,
  // 2 and 3.
  std::vector<Piece> pieces = {{"<unk>", 0, unknown}};
  if (sentence_marks) {
    pieces.push_back({"<s>", 0, control});
    pieces.push_back({"</s>", 0, control});
  }
  for (const auto& text : {marker + "ab", std::string("a"), marker}) pieces.push_back({text, -1, normal});
  while (static_cast<int>(pieces.size()) < count) pieces.push_back({"f" + std::to_string(pieces.size()), -5, normal});
  return pieces;
}

TEST_F(SentencePieceOffsetTokenizers, TakeTableIdsOrOffsetModelIds) {
  TokenizerFiles files;
  files.write("m-sentencepiece.bpe.model", unigram_model(offset_pieces(1000, true)));
  XLMRobertaTokenizer xlmr("m", files.lib_dir);
  CamembertTokenizer camembert("m", files.lib_dir);
  // "ab" is the piece ▁ab (SentencePiece id 3); "z" is unknown (id 0).
  EXPECT_EQ(xlmr.convert_text_to_ids("ab"), (std::vector<int>{4}));
  EXPECT_EQ(camembert.convert_text_to_ids("ab"), (std::vector<int>{7}));
  EXPECT_EQ(xlmr.convert_text_to_ids(""), (std::vector<int>{}));
  EXPECT_EQ(xlmr.convert_token_to_id("z"), 3);
  EXPECT_EQ(camembert.convert_token_to_id("z"), 3);
  EXPECT_EQ(xlmr.mask_token_id, 1004);
  EXPECT_EQ(camembert.mask_token_id, 1004);
  EXPECT_EQ(std::make_pair(xlmr.cls_token_id, xlmr.sep_token_id), std::make_pair(0, 2));
  EXPECT_EQ(std::make_pair(xlmr.pad_token_id, xlmr.unk_token_id), std::make_pair(1, 3));
  // CamemBERT's "<s>" and "</s>" come from the model: ids 1 and 2 plus 4.
  EXPECT_EQ(std::make_pair(camembert.cls_token_id, camembert.sep_token_id), std::make_pair(5, 6));
  // Framing a single sequence gives cls, ids, sep, and every token type id is 0.
  EXPECT_EQ(camembert.build_inputs_with_special_tokens({7}), (std::vector<int>{5, 7, 6}));
  EXPECT_EQ(camembert.create_token_type_ids_from_sequences({5, 7, 6}), (std::vector<int>{0, 0, 0}));
}

TEST_F(SentencePieceOffsetTokenizers, CamembertWithoutSentenceMarksUsesUnknown) {
  TokenizerFiles files;
  files.write("m-sentencepiece.bpe.model", unigram_model(offset_pieces(10, false)));
  CamembertTokenizer camembert("m", files.lib_dir);
  // Without <s> and </s> in the model, both fall back to 3, the id an unknown token gets; the mask
  // is 10 pieces plus 4, so 14.
  EXPECT_EQ(std::make_pair(camembert.cls_token_id, camembert.sep_token_id), std::make_pair(3, 3));
  EXPECT_EQ(camembert.mask_token_id, 14);
}

// <pad> 0, <unk> 1, [CLS] 2, [SEP] 3, [MASK] 4, <cls> 5, <sep> 6, then the pieces below.
std::vector<Piece> text_pieces() {
  // The pieces below follow at ids 7 to 19: ▁ 7, ▁12, 8, 12, 9, ▁1 10, 2 11, "," 12, 34, 13, 34
  // 14, x 15, ▁x 16, 1 17, ▁e 18, e 19.
  std::vector<Piece> pieces = {{"<pad>", 0, control}, {"<unk>", 0, unknown}, {"[CLS]", 0, control},
                               {"[SEP]", 0, control}, {"[MASK]", 0, control}, {"<cls>", 0, control},
                               {"<sep>", 0, control}};
  for (const auto& text : {marker, marker + "12,", std::string("12,"), marker + "1", std::string("2"),
                           std::string(","), std::string("34,"), std::string("34"), std::string("x"), marker + "x",
                           std::string("1"), marker + "e", std::string("e")}) {
    pieces.push_back({text, -1, normal});
  }
  return pieces;
}

// Returns a piece's position in text_pieces, which is its model id, or -1 when it is absent.
int id_of(const std::string& piece) {
  const auto pieces = text_pieces();
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i].text == piece) return static_cast<int>(i);
  }
  return -1;
}

TEST_F(SentencePieceTextTokenizers, SplitTheCommaAfterDigits) {
  TokenizerFiles files;
  files.write("m-spiece.model", unigram_model(text_pieces()));
  AlbertTokenizer albert("m", files.lib_dir);
  const struct {
    const char* text;
    std::vector<std::string> pieces;
  } cases[] = {
      {"12,", {marker + "1", "2", ","}},   // began with the marker: re-encoded pieces kept
      {"x12,", {marker + "x", "1", "2", ","}},  // marker taken off the first re-encoded piece
      {"x34,", {marker + "x", "34", ","}},      // a first piece that is the marker alone is dropped
      {"x,", {marker + "x", ","}},
      {"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(albert.tokenize(c.text), c.pieces) << c.text;
    std::vector<int> ids;
    // Expected ids are the positions of the expected pieces, so "12," must give 10, 11, 12.
    for (const auto& piece : c.pieces) ids.push_back(id_of(piece));
    EXPECT_EQ(albert.convert_text_to_ids(c.text), ids) << c.text;
  }
}

TEST_F(SentencePieceTextTokenizers, PreprocessAndFrame) {
  TokenizerFiles files;
  files.write("m-spiece.model", unigram_model(text_pieces()));
  AlbertTokenizer albert("m", files.lib_dir);
  XLNetTokenizer xlnet("m", files.lib_dir);
  // Both collapse white-space runs to one space, strip the accent from É and turn `` and '' into a
  // double quote (''' leaves "'); only ALBERT lowercases, giving ex where XLNet gives Ex.
  EXPECT_EQ(albert.preprocess_text("  \xC3\x89x \t ``a'' '''"), " ex \"a\" \"'");
  EXPECT_EQ(xlnet.preprocess_text("  \xC3\x89x \t ``a'' '''"), " Ex \"a\" \"'");
  EXPECT_EQ(albert.preprocess_text(""), "");
  EXPECT_EQ(std::make_pair(albert.cls_token_id, albert.sep_token_id), std::make_pair(2, 3));
  EXPECT_EQ(std::make_pair(albert.pad_token_id, albert.mask_token_id), std::make_pair(0, 4));
  // XLNet takes cls and sep from <cls> 5 and <sep> 6, not the bracketed pieces ALBERT uses, and
  // its mask equals its unknown id.
  EXPECT_EQ(std::make_pair(xlnet.cls_token_id, xlnet.sep_token_id), std::make_pair(5, 6));
  EXPECT_EQ(xlnet.mask_token_id, xlnet.unk_token_id);
  const auto framed = xlnet.build_inputs_with_special_tokens({20});
  // XLNet appends sep then cls after the ids and puts cls in segment 2; it pads on the left with
  // token type 3.
  EXPECT_EQ(framed, (std::vector<int>{20, 6, 5}));
  EXPECT_EQ(xlnet.create_token_type_ids_from_sequences(framed), (std::vector<int>{0, 0, 2}));
  EXPECT_EQ(albert.create_token_type_ids_from_sequences(framed), (std::vector<int>{0, 0, 0}));
  EXPECT_FALSE(xlnet.padding_right());
  EXPECT_EQ(xlnet.pad_token_type_id(), 3);
}

TEST(SentencePieceModel, MissingOrBrokenModelFailsTheLoadNamingTheFile) {
  TokenizerFiles files;
  files.write("broken-spiece.model", "\x0A\xFF");
  // "absent" has no file and "broken" holds bytes that do not parse; both must throw
  // invalid_argument, and rfind at 0 checks that the message starts with the text and full path.
  for (const std::string name : {"absent", "broken"}) {
    try {
      AlbertTokenizer("" + name, files.lib_dir);
      ADD_FAILURE() << name << " loaded";
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(std::string(error.what()).rfind("cannot load the SentencePiece model " + files.path(name + "-spiece.model"), 0), 0u)
          << error.what();
    }
  }
}

}  // namespace
}  // namespace ruvo
