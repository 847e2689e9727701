/*
 * Loads a text embedding model from a directory and turns queries and passages into unit-length
 * float vectors. Opening reads the configuration first and refuses settings the forward pass does
 * not reproduce, then loads the tokenizer and the weights, derives an identity from them, and
 * builds one weight view as a trial. Embedding then runs text through the tokenizer, a length cut,
 * the batched forward pass and a normalization. The weight view is rebuilt for each embedding call
 * out of spans, so it copies no tensor data and depends on the encoder staying alive. Failures
 * come back as error strings, including running out of memory while embedding.
 */
#include "encoder/code_encoder.h"

#include <cmath>
#include <optional>
#include <new>
#include <stdexcept>
#include <nlohmann/json.hpp>
#include <xxhash.h>

#include "encoder/file_io.h"

namespace pelnar::encoder {

using json = nlohmann::json;

namespace {

// Returns null both for a missing key and for a document that is not an object, so callers need
// one check for either. The pointer borrows from `obj`.
const json* member(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A missing key, a value of another type and a different string all give the same error, which
// quotes the wanted value.
Result<Unit, std::string> require_string(const json& cfg, const char* key, const char* want) {
  const json* v = member(cfg, key);
  if (v == nullptr || !v->is_string() || v->get_ref<const std::string&>() != want)
    return Err("config.json: " + std::string(key) + " must be " + json(want).dump() + " for this implementation");
  return Unit{};
}

// An absent key passes: these settings count as off unless the configuration turns them on.
Result<Unit, std::string> refuse_true(const json& cfg, const char* key) {
  const json* v = member(cfg, key);
  if (v != nullptr && v->is_boolean() && v->get<bool>())
    return Err("config.json: " + std::string(key) + "=true is not a semantics this implementation reproduces");
  return Unit{};
}

// Integers are accepted too and converted, so a setting written as 1 reads as 1.0.
Result<double, std::string> read_float(const json& cfg, const char* key) {
  const json* v = member(cfg, key);
  if (v == nullptr || !v->is_number()) return Err("config.json: missing float " + std::string(key));
  return v->get<double>();
}

// Takes only integers written without sign or fraction: 768 passes, while -1 and 768.0 are refused
// with the same message as a missing key.
Result<uint64_t, std::string> read_unsigned(const json& cfg, const char* key) {
  const json* v = member(cfg, key);
  if (v == nullptr || !v->is_number_unsigned()) return Err("config.json: missing numeric " + std::string(key));
  return v->get<uint64_t>();
}

// Formats a shape for error messages: {768, 3072} becomes "[768, 3072]" and an empty shape "[]".
std::string shape_text(std::span<const uint64_t> shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i != 0) s += ", ";
    s += std::to_string(shape[i]);
  }
  return s + "]";
}

// A model's configuration is a page of settings, its tokenizer a
// vocabulary of tens of thousands of words: no real one comes near these.
constexpr uint64_t kConfigMaxBytes = uint64_t{1} << 20;
constexpr uint64_t kTokenizerMaxBytes = uint64_t{256} << 20;

}  // namespace

// The small configuration is checked before the larger files are touched. An early return on any
// error destroys the partly filled encoder, so a caller only gets one whose every step succeeded.
Result<std::unique_ptr<CodeEncoder>, std::string> CodeEncoder::open(const std::string& dir) {
  auto cfg_bytes = io::read_file(dir + "/config.json", kConfigMaxBytes);
  if (!cfg_bytes.ok()) return Err("config.json: " + cfg_bytes.error());
  json cfg;
  try {
    cfg = json::parse(cfg_bytes->begin(), cfg_bytes->end());
  } catch (const json::exception& e) {
    return Err("config.json parse: " + std::string(e.what()));
  } catch (const std::bad_alloc&) {
    // A document too large to hold parsed is refused like a malformed one.
    return Err(std::string("config.json parse: out of memory"));
  }

  std::unique_ptr<CodeEncoder> enc(new CodeEncoder());
  if (auto r = require_string(cfg, "model_type", "nomic_bert"); !r.ok()) return Err(std::move(r).error());
  if (auto r = require_string(cfg, "activation_function", "swiglu"); !r.ok()) return Err(std::move(r).error());
  for (const char* flag : {"prenorm", "causal", "use_rms_norm", "rotary_emb_interleaved", "qkv_proj_bias",
                           "mlp_fc1_bias", "mlp_fc2_bias"})
    if (auto r = refuse_true(cfg, flag); !r.ok()) return Err(std::move(r).error());
  {
    auto f = read_float(cfg, "rotary_emb_fraction");
    if (!f.ok()) return Err(std::move(f).error());
    if (!(*f == 1.0)) return Err(std::string("config.json: partial rotary fraction is not reproduced here"));
  }
  // Pairs each key with the member it fills, so that one loop reads them all and stops at the
  // first that is missing or not an unsigned integer.
  const std::pair<const char*, uint64_t*> numerics[] = {
      {"n_embd", &enc->n_embd_},       {"n_head", &enc->n_head_},
      {"n_layer", &enc->n_layer_},     {"n_inner", &enc->n_inner_},
      {"vocab_size", &enc->vocab_size_}, {"max_trained_positions", &enc->max_positions_}};
  for (const auto& [key, slot] : numerics) {
    auto v = read_unsigned(cfg, key);
    if (!v.ok()) return Err(std::move(v).error());
    *slot = *v;
  }
  // Besides refusing tiny limits, this keeps encode_cut from passing 0 to cut_sequence, where 0
  // means no limit.
  if (enc->max_positions_ < 4) return Err(std::string("config.json: degenerate position budget"));

  auto tok_bytes = io::read_file(dir + "/tokenizer.json", kTokenizerMaxBytes);
  if (!tok_bytes.ok()) return Err("tokenizer.json: " + tok_bytes.error());
  auto wp = WordPiece::from_tokenizer_json(
      std::string_view(reinterpret_cast<const char*>(tok_bytes->data()), tok_bytes->size()));
  if (!wp.ok()) return Err(std::move(wp).error());
  enc->tokenizer_ = std::move(wp).value();

  enc->weights_path_ = dir + "/model.safetensors";
  auto st = safetensors::SafeTensors::open(enc->weights_path_);
  if (!st.ok()) return Err(std::move(st).error());
  enc->weights_ = std::move(st).value();

  auto head = safetensors::header_bytes(enc->weights_path_);
  if (!head.ok()) return Err(std::move(head).error());
  {
    // The identity covers the header bytes, the file size, then the raw configuration and
    // tokenizer bytes, in that order. Changing the order or the inputs changes the id of every
    // model. Even a whitespace edit in either JSON file gives a new id, since the bytes are hashed
    // and not the parsed values.
    XXH3_state_t* state = XXH3_createState();
    if (state == nullptr) return Err(std::string("encoder: cannot allocate the identity digest state"));
    XXH3_128bits_reset(state);
    XXH3_128bits_update(state, head->head.data(), head->head.size());
    uint8_t size_le[8];
    // Writes the size lowest byte first, so the digest does not depend on the host's byte order:
    // 258 gives 2, 1 and six zeros.
    for (int i = 0; i < 8; ++i) size_le[i] = static_cast<uint8_t>(head->file_size >> (8 * i));
    XXH3_128bits_update(state, size_le, 8);
    XXH3_128bits_update(state, cfg_bytes->data(), cfg_bytes->size());
    XXH3_128bits_update(state, tok_bytes->data(), tok_bytes->size());
    const XXH128_hash_t h = XXH3_128bits_digest(state);
    // No return lies between creating the state and freeing it; an early exit added there would
    // have to free it too.
    XXH3_freeState(state);
    enc->id_ = ModelId{h.low64, h.high64};
  }

  auto eps = read_float(cfg, "layer_norm_epsilon");
  if (!eps.ok()) return Err(std::move(eps).error());
  enc->eps_ = *eps;
  auto base = read_float(cfg, "rotary_emb_base");
  if (!base.ok()) return Err(std::move(base).error());
  enc->rotary_base_ = *base;

  // The view is thrown away; building it checks that each tensor exists with the expected shape,
  // so a mismatch between configuration and weights fails here and not at the first embedding.
  if (auto view = enc->model_weights(); !view.ok()) return Err(std::move(view).error());
  return enc;
}

// Looks up each tensor by name and checks its shape against the configured sizes. The result holds
// spans and pointers, not copies, so it must not outlive the encoder.
Result<ModelWeights, std::string> CodeEncoder::model_weights() const {
  const uint64_t h = n_embd_, i = n_inner_;
  // Fetches a tensor and checks its shape: [a] when b is absent, else [a, b].
  auto fetch = [&](const std::string& name, uint64_t a,
                   std::optional<uint64_t> b) -> Result<std::span<const float>, std::string> {
    auto t = weights_->tensor(name);
    if (!t.ok()) return Err(std::move(t).error());
    const auto shape = t->shape;
    const bool same = b ? (shape.size() == 2 && shape[0] == a && shape[1] == *b) : (shape.size() == 1 && shape[0] == a);
    if (!same) {
      std::string expected = "[";
      expected.append(std::to_string(a));
      if (b) expected.append(", ").append(std::to_string(*b));
      expected.push_back(']');
      return Err("safetensors: " + name + " has shape " + shape_text(shape) + ", expected " + expected);
    }
    return t->values;
  };
  // Marks a tensor as one-dimensional in the calls and the table below.
  constexpr std::optional<uint64_t> vec = std::nullopt;

  ModelWeights mw;
  try {
    // The layer count comes straight from the configuration. A huge one makes reserve throw,
    // length_error beyond the vector's maximum size and bad_alloc below it, and both become an
    // ordinary error.
    mw.layers.reserve(n_layer_);
  } catch (const std::bad_alloc&) {
    return Err("encoder: cannot hold " + std::to_string(n_layer_) + " layers");
  } catch (const std::length_error&) {
    return Err("encoder: cannot hold " + std::to_string(n_layer_) + " layers");
  }
  for (uint64_t l = 0; l < n_layer_; ++l) {
    const std::string prefix = "encoder.layers." + std::to_string(l) + ".";
    forward::LayerWeights lw;
    struct Part {
      const char* suffix;
      std::span<const float>* slot;
      uint64_t a;
      std::optional<uint64_t> b;
    };
    // Shapes are rows by columns. With h = 768 and i = 3072, the first entry must be [2304, 768],
    // fc11 and fc12 [3072, 768], and fc2 the reverse, [768, 3072]. The slots point into `lw`,
    // which is therefore copied into the list only after the loop has filled it.
    const Part parts[] = {
        {"attn.Wqkv.weight", &lw.wqkv, 3 * h, h},
        {"attn.out_proj.weight", &lw.out_proj, h, h},
        {"norm1.weight", &lw.norm1_weight, h, vec},
        {"norm1.bias", &lw.norm1_bias, h, vec},
        {"norm2.weight", &lw.norm2_weight, h, vec},
        {"norm2.bias", &lw.norm2_bias, h, vec},
        {"mlp.fc11.weight", &lw.fc11, i, h},
        {"mlp.fc12.weight", &lw.fc12, i, h},
        {"mlp.fc2.weight", &lw.fc2, h, i},
    };
    for (const Part& part : parts) {
      auto v = fetch(prefix + part.suffix, part.a, part.b);
      if (!v.ok()) return Err(std::move(v).error());
      *part.slot = *v;
    }
    // The int8 form is attached only when it is present, was built without error and reaches this
    // layer; otherwise the field keeps its default. The float spans are filled either way.
    if (int8_layers_ && int8_layers_->ok() && l < (*int8_layers_)->size()) lw.int8 = &(**int8_layers_)[l];
    mw.layers.push_back(lw);
  }
  auto tt = fetch("embeddings.token_type_embeddings.weight", 2, h);
  if (!tt.ok()) return Err(std::move(tt).error());
  // The table has two rows and only the first is used, so every token gets the same type
  // embedding.
  mw.token_type_row = tt->subspan(0, h);
  auto we = fetch("embeddings.word_embeddings.weight", vocab_size_, h);
  if (!we.ok()) return Err(std::move(we).error());
  mw.word_embeddings = *we;
  auto lnw = fetch("emb_ln.weight", h, vec);
  if (!lnw.ok()) return Err(std::move(lnw).error());
  mw.emb_ln_weight = *lnw;
  auto lnb = fetch("emb_ln.bias", h, vec);
  if (!lnb.ok()) return Err(std::move(lnb).error());
  mw.emb_ln_bias = *lnb;

  mw.n_embd = n_embd_;
  mw.n_head = n_head_;
  mw.n_inner = n_inner_;
  mw.layer_norm_epsilon = eps_;
  mw.rotary_emb_base = rotary_base_;
  mw.vocab_size = vocab_size_;
  return mw;
}

// Keeps the first limit - 1 ids and the final one, so a cut sequence still ends with the id the
// tokenizer put last. With limit 4, {1, 7, 8, 9, 10, 2} becomes {1, 7, 8, 2}. The last id is saved
// first because resize drops it.
void cut_sequence(std::vector<uint32_t>& ids, uint64_t limit) {
  if (limit == 0 || ids.size() <= limit) return;
  const uint32_t last = ids.back();
  ids.resize(static_cast<size_t>(limit));
  ids.back() = last;
}

// Scales the row to length 1 in place, summing in double to limit rounding: {3, 4} has s = 25 and
// norm 5, giving {0.6, 0.8}.
void normalize_row(std::vector<float>& row) {
  double s = 0.0;
  for (float x : row) s += static_cast<double>(x) * static_cast<double>(x);
  // Leaves an all-zero row as it is instead of dividing by zero; the negated test also catches a
  // NaN sum.
  if (!(s > 0.0)) return;
  const double norm = std::sqrt(s);
  for (float& x : row) x = static_cast<float>(static_cast<double>(x) / norm);
}

std::vector<uint32_t> CodeEncoder::encode_cut(std::string_view text) const {
  std::vector<uint32_t> ids = tokenizer_.encode(text);
  cut_sequence(ids, max_positions_);
  return ids;
}

// Equals the size of encode_cut's result. It still tokenizes the whole text, and it counts no
// query prefix.
uint64_t CodeEncoder::sequence_len(std::string_view text) const {
  return std::min<uint64_t>(tokenizer_.encode(text).size(), max_positions_);
}

// The prefix is joined to the query before tokenizing, so its tokens count toward the position
// limit. The try block spans the whole body, so an allocation failure in any step becomes an
// error.
Result<std::vector<float>, std::string> CodeEncoder::embed_query(std::string_view query) const try {
  std::string text;
  text.reserve(kQueryPrefix.size() + query.size());
  text.append(kQueryPrefix);
  text.append(query);
  auto view = model_weights();
  if (!view.ok()) return Err(std::move(view).error());
  std::vector<std::vector<uint32_t>> batch{encode_cut(text)};
  auto rows = forward::forward_batch_with(*view, batch);
  if (!rows.ok()) return Err(std::move(rows).error());
  if (rows->empty()) return Err(std::string("encoder: batch of one produced no row (invariant)"));
  std::vector<float> row = std::move(rows->front());
  normalize_row(row);
  return row;
} catch (const std::bad_alloc&) {
  return Err(std::string("encoder: out of memory while embedding a query"));
}

// Passages get no prefix, unlike queries. They all go through one forward batch, so one failure
// loses the whole call's results and the caller's list size sets the batch size.
Result<std::vector<std::vector<float>>, std::string> CodeEncoder::embed_passages(
    const std::vector<std::string>& passages) const try {
  std::vector<std::vector<uint32_t>> batch;
  batch.reserve(passages.size());
  for (const auto& p : passages) batch.push_back(encode_cut(p));
  auto view = model_weights();
  if (!view.ok()) return Err(std::move(view).error());
  auto rows = forward::forward_batch_with(*view, batch);
  if (!rows.ok()) return Err(std::move(rows).error());
  for (auto& row : *rows) normalize_row(row);
  return std::move(rows).value();
} catch (const std::bad_alloc&) {
  return Err(std::string("encoder: out of memory while embedding passages"));
}

}  // namespace pelnar::encoder
