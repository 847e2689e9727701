// Helpers of the encoder tests: scratch directories, safetensors files built
// in memory, and a tiny random model directory.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "test_util.h"

namespace pelnar::encoder::testing {

namespace fs = std::filesystem;
using json = nlohmann::json;

using testing_util::ScratchDir;
using testing_util::write_bytes;
using testing_util::write_text;

// `n` floats drawn uniformly from [-1, 1) by a generator seeded with `seed`.
inline std::vector<float> random_vec(size_t n, uint32_t seed) {
  // The engine's number sequence is fixed by the C++ standard, but how the distribution turns it
  // into floats is left to the library. A seed therefore repeats its values within one standard
  // library, and tests should not hard-code them.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// A file made of an 8-byte length, the header text as given and the data.
inline std::vector<uint8_t> raw_safetensors(const std::string& header, const std::vector<uint8_t>& data) {
  // The header is neither parsed nor checked, so malformed text goes into the file unchanged.
  // Header "{}" with 2 data bytes gives 8 + 2 + 2 = 12 bytes.
  std::vector<uint8_t> out(8 + header.size() + data.size());
  uint64_t n = header.size();
  // The length is written low byte first: a header of 300 bytes (0x012C) starts the file with 2C
  // 01 and six zero bytes.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(n >> (8 * i));
  for (size_t i = 0; i < header.size(); ++i) out[8 + i] = static_cast<uint8_t>(header[i]);
  for (size_t i = 0; i < data.size(); ++i) out[8 + header.size() + i] = data[i];
  return out;
}

// Nothing ties shape to the number of values. The writer copies shape as given and takes the byte
// range from the values, so the two can be made to disagree.
struct Tensor {
  std::string name;
  std::vector<uint64_t> shape;
  std::vector<float> values;  // written as F32, or as F16 bit patterns when f16 is set
  std::vector<uint16_t> halves;
  bool f16 = false;
};

// A well-formed file: tensors back to back in the given order, header padded
// with blanks to a multiple of 8.
inline std::vector<uint8_t> safetensors_file(const std::vector<Tensor>& tensors) {
  // An explicit object makes an empty tensor list dump as "{}"; a default json value would dump as
  // "null".
  json header = json::object();
  std::vector<uint8_t> data;
  for (const auto& t : tensors) {
    // Offsets count from the start of the data section, not of the file. Two F32 values followed
    // by a tensor of three halves get [0, 8] and [8, 14].
    const uint64_t start = data.size();
    if (t.f16) {
      for (uint16_t h : t.halves) {
        data.push_back(static_cast<uint8_t>(h));
        data.push_back(static_cast<uint8_t>(h >> 8));
      }
    } else {
      for (float v : t.values) {
        uint8_t b[4];
        std::memcpy(b, &v, 4);
        data.insert(data.end(), b, b + 4);
      }
    }
    // The header object is keyed by name and sorts its keys, so its order can differ from the
    // data's. A repeated name replaces the earlier entry while the earlier bytes stay in the data.
    header[t.name] = {{"dtype", t.f16 ? "F16" : "F32"}, {"shape", t.shape}, {"data_offsets", {start, data.size()}}};
  }
  // Trailing blanks are legal JSON whitespace. A header of 61 characters grows to 64, so the data
  // starts at byte 72.
  std::string text = header.dump();
  while (text.size() % 8) text.push_back(' ');
  return raw_safetensors(text, data);
}

// A word's place in vocab is its id, so [UNK] is 1, [CLS] is 2 and [SEP] is 3. The config and the
// embedding table both take their size from this list and stay in step when it grows.
struct TinyModel {
  uint64_t n_embd = 8, n_head = 2, n_layer = 2, n_inner = 12, max_positions = 16;
  std::vector<std::string> vocab = {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "hello", "world", ",", "!",
                                    "un",    "##aff", "##able", "code",  "search", "represent", "this",
                                    "query", "for",   "searching", "relevant", ":", "a", "b", "c"};
};

// A word listed twice keeps its last position as its id, which leaves the earlier id unused.
inline std::string tokenizer_json(const std::vector<std::string>& vocab) {
  json v = json::object();
  for (size_t i = 0; i < vocab.size(); ++i) v[vocab[i]] = i;
  json doc = {{"model", {{"type", "WordPiece"}, {"vocab", v}, {"unk_token", "[UNK]"}}},
              {"normalizer", {{"type", "BertNormalizer"}, {"lowercase", true}}},
              {"pre_tokenizer", {{"type", "BertPreTokenizer"}}}};
  return doc.dump(1);
}

inline json tiny_config(const TinyModel& m) {
  return {{"model_type", "nomic_bert"},   {"activation_function", "swiglu"}, {"rotary_emb_fraction", 1.0},
          {"n_embd", m.n_embd},           {"n_head", m.n_head},              {"n_layer", m.n_layer},
          {"n_inner", m.n_inner},         {"vocab_size", m.vocab.size()},    {"max_trained_positions", m.max_positions},
          {"layer_norm_epsilon", 1e-12},  {"rotary_emb_base", 1000},         {"prenorm", false}};
}

// All values come from one generator in the order of the add calls. Extra layers leave the earlier
// tensors' values alone, but a tensor inserted in the middle changes all that follow.
inline std::vector<Tensor> tiny_tensors(const TinyModel& m, uint32_t seed = 1) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, 0.5f);
  auto rnd = [&](std::vector<uint64_t> shape) {
    // With the default sizes, shape {24, 8} gives 192 values.
    uint64_t n = 1;
    for (auto d : shape) n *= d;
    Tensor t;
    t.shape = shape;
    t.values.resize(n);
    for (auto& x : t.values) x = dist(rng);
    return t;
  };
  const uint64_t h = m.n_embd, i = m.n_inner;
  std::vector<Tensor> ts;
  auto add = [&](const std::string& name, std::vector<uint64_t> shape) {
    Tensor t = rnd(shape);
    t.name = name;
    ts.push_back(std::move(t));
  };
  add("embeddings.word_embeddings.weight", {m.vocab.size(), h});
  add("embeddings.token_type_embeddings.weight", {2, h});
  add("emb_ln.weight", {h});
  add("emb_ln.bias", {h});
  for (uint64_t l = 0; l < m.n_layer; ++l) {
    const std::string p = "encoder.layers." + std::to_string(l) + ".";
    add(p + "attn.Wqkv.weight", {3 * h, h});
    add(p + "attn.out_proj.weight", {h, h});
    add(p + "norm1.weight", {h});
    add(p + "norm1.bias", {h});
    add(p + "norm2.weight", {h});
    add(p + "norm2.bias", {h});
    add(p + "mlp.fc11.weight", {i, h});
    add(p + "mlp.fc12.weight", {i, h});
    // The shape is turned round against fc11 and fc12: 8 by 12 where they are 12 by 8, leading
    // from the inner width back to n_embd.
    add(p + "mlp.fc2.weight", {h, i});
  }
  return ts;
}

// Writes config.json, tokenizer.json and model.safetensors into `dir`.
inline void write_tiny_model(const std::string& dir, const TinyModel& m = {}, const json* config = nullptr,
                             const std::vector<Tensor>* tensors = nullptr) {
  // A given config replaces the derived one whole, without merging. The tokenizer still comes from
  // m, so the caller keeps the vocabulary size in agreement.
  write_text(dir + "/config.json", (config ? *config : tiny_config(m)).dump());
  write_text(dir + "/tokenizer.json", tokenizer_json(m.vocab));
  write_bytes(dir + "/model.safetensors", safetensors_file(tensors ? *tensors : tiny_tensors(m)));
}

}  // namespace pelnar::encoder::testing
