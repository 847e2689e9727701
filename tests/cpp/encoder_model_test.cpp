/*
 * Builds tiny models on disk, opens them with CodeEncoder::open and checks the error texts, the
 * forward pass and the embeddings. The config tests write config, tokenizer and weights into a
 * scratch directory, spoil one part and compare the message, which pins the order of the loader's
 * checks as well as their wording. The fixture tests start from an opened encoder and its weights,
 * and either call the forward pass on token ids or go through the encoder's text functions.
 * Architecture constants are changed on a copy of the weights.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <tbb/task_arena.h>

#include "encoder/code_encoder.h"
#include "encoder_test_util.h"

namespace pelnar::encoder {
namespace {

using namespace testing;

// Returns the open error, or an empty string when the model opens. The tensors come from an
// unchanged TinyModel, so a config that disagrees with them gets as far as the shape check. The
// directory is local, so cases do not see each other's files.
std::string open_error(const json& config) {
  ScratchDir dir;
  TinyModel m;
  write_tiny_model(dir.path(), m, &config);
  auto enc = CodeEncoder::open(dir.path());
  return enc.ok() ? "" : enc.error();
}

// After the first case, each one changes or removes a single key of an accepted config, so the
// message can be tied to that key. JSON types matter as well as values: n_embd 8.0 is refused for
// being a float, rotary_emb_fraction may be the integer 1, and prenorm passes as the string "true"
// because it is not the boolean.
TEST(EncoderConfig, MessagesInOrder) {
  const json base = tiny_config(TinyModel{});
  auto with = [&](const char* key, json value) {
    json c = base;
    c[key] = std::move(value);
    return c;
  };
  auto without = [&](const char* key) {
    json c = base;
    c.erase(key);
    return c;
  };
  struct Case {
    json config;
    // The limit for max_trained_positions lies between 3, refused here, and 4, accepted below. The
    // n_embd 6 case passes the config checks and fails on the weights: Wqkv has three rows per
    // unit of width, so the file holds 3 * 8 = 24 where 3 * 6 = 18 are expected.
    std::string message;
  } cases[] = {
      {json::array(), R"(config.json: model_type must be "nomic_bert" for this implementation)"},
      {with("model_type", "nomic_bert "), R"(config.json: model_type must be "nomic_bert" for this implementation)"},
      {without("activation_function"), R"(config.json: activation_function must be "swiglu" for this implementation)"},
      {with("causal", true), "config.json: causal=true is not a semantics this implementation reproduces"},
      {with("prenorm", true), "config.json: prenorm=true is not a semantics this implementation reproduces"},
      {with("mlp_fc2_bias", true), "config.json: mlp_fc2_bias=true is not a semantics this implementation reproduces"},
      {without("rotary_emb_fraction"), "config.json: missing float rotary_emb_fraction"},
      {with("rotary_emb_fraction", "1"), "config.json: missing float rotary_emb_fraction"},
      {with("rotary_emb_fraction", 0.5), "config.json: partial rotary fraction is not reproduced here"},
      {with("n_embd", 8.0), "config.json: missing numeric n_embd"},
      {with("n_layer", -1), "config.json: missing numeric n_layer"},
      {without("vocab_size"), "config.json: missing numeric vocab_size"},
      {with("max_trained_positions", 3), "config.json: degenerate position budget"},
      {without("layer_norm_epsilon"), "config.json: missing float layer_norm_epsilon"},
      {with("rotary_emb_base", nullptr), "config.json: missing float rotary_emb_base"},
      {with("n_embd", 6), "safetensors: encoder.layers.0.attn.Wqkv.weight has shape [24, 8], expected [18, 6]"},
  };
  for (const auto& c : cases) EXPECT_EQ(open_error(c.config), c.message) << c.config.dump();

  // Accepted variants.
  for (const json& ok : {with("prenorm", "true"), without("prenorm"), with("rotary_emb_fraction", 1),
                         with("max_trained_positions", 4), with("layer_norm_epsilon", 0), with("extra", 1)})
    EXPECT_EQ(open_error(ok), "") << ok.dump();
}

// One directory is reused throughout. Each write_tiny_model call restores the files the previous
// step spoiled, so the steps depend on their order.
TEST(EncoderConfig, FileAndWeightErrors) {
  ScratchDir dir;
  auto missing = CodeEncoder::open(dir.path());
  EXPECT_EQ(missing.error(), "config.json: No such file or directory");
  write_text(dir.file("config.json"), "{nope");
  // rfind with position 0 is a prefix test; the rest of the message is the parser's own wording
  // and is left open.
  EXPECT_EQ(CodeEncoder::open(dir.path()).error().rfind("config.json parse: ", 0), 0u);

  TinyModel m;
  write_tiny_model(dir.path(), m);
  std::filesystem::remove(dir.file("tokenizer.json"));
  EXPECT_EQ(CodeEncoder::open(dir.path()).error(), "tokenizer.json: No such file or directory");

  // A missing layer_norm_epsilon is reported only once the weights opened.
  json cfg = tiny_config(m);
  cfg.erase("layer_norm_epsilon");
  write_tiny_model(dir.path(), m, &cfg);
  // Two faults are now present at once, and the message shows which check comes first.
  std::filesystem::remove(dir.file("model.safetensors"));
  EXPECT_EQ(CodeEncoder::open(dir.path()).error(),
            "weights " + dir.file("model.safetensors") + ": No such file or directory");

  auto tensors = tiny_tensors(m);
  for (auto& t : tensors)
    if (t.name == "embeddings.token_type_embeddings.weight") {
      // Shape and values shrink together, from 2 * 8 to 1 * 8 floats. With the shape alone
      // changed, the header's byte count check would fail before the expected shape was compared.
      t.shape = {1, m.n_embd};
      t.values.resize(m.n_embd);
    }
  write_tiny_model(dir.path(), m, nullptr, &tensors);
  EXPECT_EQ(CodeEncoder::open(dir.path()).error(),
            "safetensors: embeddings.token_type_embeddings.weight has shape [1, 8], expected [2, 8]");
  tensors = tiny_tensors(m);
  // [1, 8] and [8] hold the same 8 floats, so the values stay as they are and the rank alone
  // causes the error.
  for (auto& t : tensors)
    if (t.name == "emb_ln.bias") t.shape = {1, m.n_embd};
  write_tiny_model(dir.path(), m, nullptr, &tensors);
  EXPECT_EQ(CodeEncoder::open(dir.path()).error(), "safetensors: emb_ln.bias has shape [1, 8], expected [8]");
  tensors = tiny_tensors(m);
  tensors.pop_back();
  write_tiny_model(dir.path(), m, nullptr, &tensors);
  EXPECT_EQ(CodeEncoder::open(dir.path()).error(), "safetensors: no tensor named encoder.layers.1.mlp.fc2.weight");
}

TEST(EncoderConfig, IdentityCoversTokenizerBytes) {
  ScratchDir a, b;
  TinyModel m;
  write_tiny_model(a.path(), m);
  write_tiny_model(b.path(), m);
  auto ea = CodeEncoder::open(a.path());
  auto eb = CodeEncoder::open(b.path());
  ASSERT_TRUE(ea.ok() && eb.ok());
  EXPECT_EQ((*ea)->model_id(), (*eb)->model_id());
  // A trailing blank leaves the JSON value as it was but changes the bytes, so the id must follow
  // the raw file. The equal ids above show that the directory path plays no part.
  write_text(b.file("tokenizer.json"), tokenizer_json(m.vocab) + " ");
  auto ec = CodeEncoder::open(b.path());
  ASSERT_TRUE(ec.ok());
  EXPECT_NE((*ea)->model_id(), (*ec)->model_id());
}

// googletest builds a new fixture for each test, so one test's changes do not reach the next.
// Members are destroyed in reverse order, so the weights and the encoder go before the directory
// they were opened from.
class EncoderForward : public ::testing::Test {
 protected:
  void SetUp() override {
    write_tiny_model(dir_.path(), model_);
    auto enc = CodeEncoder::open(dir_.path());
    // A fatal failure in SetUp keeps the test body from running, so the tests can use enc_ without
    // checking it.
    ASSERT_TRUE(enc.ok()) << enc.error();
    enc_ = std::move(enc).value();
    weights_ = enc_->model_weights().value();
  }
  ScratchDir dir_;
  TinyModel model_;
  std::unique_ptr<CodeEncoder> enc_;
  ModelWeights weights_;
};

TEST_F(EncoderForward, ArchitectureAndTokenChecks) {
  ModelWeights w = weights_;
  // A width of 8 does not divide into 3 heads. The batch is empty here, so the constants must be
  // checked before the early return for an empty batch.
  w.n_head = 3;
  EXPECT_EQ(forward::forward_batch_with(w, {}).error(), "encoder: degenerate architecture constants");
  w.n_head = 0;
  EXPECT_EQ(forward::forward_batch_with(w, {{1}}).error(), "encoder: degenerate architecture constants");
  w.n_head = 8;  // head width 1
  EXPECT_EQ(forward::forward_batch_with(w, {}).error(), "encoder: rotary needs an even head dim");
  EXPECT_TRUE(forward::forward_batch_with(weights_, {})->empty());
  const uint32_t V = static_cast<uint32_t>(model_.vocab.size());
  // Both faults are in this batch. The bad id in the first sequence is reported ahead of the empty
  // second one, and V - 1 below is the highest id accepted.
  EXPECT_EQ(forward::forward_batch_with(weights_, {{2, V}, {}}).error(),
            "encoder: token id " + std::to_string(V) + " outside the embedding table");
  EXPECT_EQ(forward::forward_batch_with(weights_, {{2, 3}, {}}).error(), "encoder: empty token sequence");
  EXPECT_TRUE(forward::forward_batch_with(weights_, {{V - 1}}).ok());
}

// An inner width no buffer can hold (from a damaged config.json) is an error
// value, never an exception out of the forward pass.
TEST_F(EncoderForward, UnallocatableInnerWidthIsAnError) {
  ModelWeights w = weights_;
  w.layers.clear();
  // Both widths make 64-bit size products wrap: 2^62 floats of 4 bytes come to 2^64, which is 0,
  // and (2^63 + 1) * 2 tokens comes to 2. A wrapped product would look like a small buffer.
  for (uint64_t inner : {uint64_t{1} << 62, (uint64_t{1} << 63) + 1}) {
    w.n_inner = inner;
    // Starting from an error with its own text means a call that assigned nothing would fail the
    // comparison below.
    Result<forward::Rows, std::string> r = Err(std::string("not run"));
    EXPECT_NO_THROW(r = forward::forward_batch_with(w, {{2}, {3}}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "encoder: out of memory for a batch of 2 tokens");
  }
}

TEST_F(EncoderForward, BatchAloneAndThreadsAreBitIdentical) {
  const std::vector<std::vector<uint32_t>> seqs = {
      {2, 4, 5, 3}, {2, 8, 9, 10, 6, 11, 12, 7, 3}, {2, 3}, {2, 20, 21, 22, 20, 21, 3}, {2, 11, 3}};
  auto batched = forward::forward_batch_with(weights_, seqs);
  ASSERT_TRUE(batched.ok());
  for (size_t s = 0; s < seqs.size(); ++s) {
    auto alone = forward::forward_batch_with(weights_, {seqs[s]});
    ASSERT_TRUE(alone.ok());
    // Rows are compared with ==, with no tolerance. The lengths 4, 9, 2, 7 and 3 all differ, so a
    // result that depended on its neighbours in the batch could show up here.
    EXPECT_EQ(alone->front(), (*batched)[s]) << s;
  }
  // An arena with one slot keeps TBB work started inside execute on a single thread.
  tbb::task_arena one(1);
  forward::Rows single;
  one.execute([&] { single = forward::forward_batch_with(weights_, seqs).value(); });
  EXPECT_EQ(single, *batched);
  // Reordering the batch moves rows and changes nothing else.
  auto reversed = forward::forward_batch_with(weights_, {seqs.rbegin(), seqs.rend()});
  for (size_t s = 0; s < seqs.size(); ++s) EXPECT_EQ((*reversed)[seqs.size() - 1 - s], (*batched)[s]);
  // Every token influences the pooled first-token row.
  auto changed = forward::forward_batch_with(weights_, {{2, 4, 5, 4}});
  EXPECT_NE(changed->front(), (*batched)[0]);
}

TEST_F(EncoderForward, BlasBackEndAgreesClosely) {
  const std::vector<std::vector<uint32_t>> seqs = {{2, 4, 5, 3}, {2, 8, 9, 10, 6, 11, 3}};
  auto fixed = forward::forward_batch_with(weights_, seqs).value();
  auto blas = forward::forward_batch_with(weights_, seqs, GemmBackend::Blas).value();
  // BLAS may add the products in another order and round differently, so this comparison needs a
  // tolerance where the batch test demands equality.
  for (size_t s = 0; s < seqs.size(); ++s)
    for (size_t c = 0; c < fixed[s].size(); ++c) EXPECT_NEAR(fixed[s][c], blas[s][c], 1e-4);
  for (float g : {-100.0f, -3.5f, -0.25f, 0.0f, 0.7f, 4.0f, 90.0f}) {
    // The reference is computed in double because exp(100) is about 2.7e43, beyond the float
    // range. The tolerance is absolute up to magnitude 1 and relative above it, so at g = 90 it is
    // 9e-4.
    const double want = g / (std::exp(-static_cast<double>(g)) + 1.0);
    EXPECT_NEAR(forward::silu_poly(g), want, 1e-5 * std::max(1.0, std::fabs(want))) << g;
  }
}

TEST_F(EncoderForward, QueriesPassagesAndTheCut) {
  auto q = enc_->embed_query("hello world");
  ASSERT_TRUE(q.ok()) << q.error();
  ASSERT_EQ(q->size(), model_.n_embd);
  double norm = 0;
  for (float x : *q) norm += double(x) * x;
  EXPECT_NEAR(norm, 1.0, 1e-6);
  auto p = enc_->embed_passages({"hello world", "code search", "a b c"});
  ASSERT_TRUE(p.ok());
  EXPECT_NE((*p)[0], *q);  // queries carry the prefix
  auto alone = enc_->embed_passages({"code search"});
  EXPECT_EQ(alone->front(), (*p)[1]);

  // The cut keeps the first P - 1 ids and the closing token.
  std::string long_text;
  // Forty letters are more than the position limit, so the cut has to act.
  for (int i = 0; i < 40; ++i) long_text += "a ";
  const auto ids = enc_->encode_cut(long_text);
  ASSERT_EQ(ids.size(), model_.max_positions);
  EXPECT_EQ(ids.back(), enc_->tokenizer().sep_id());
  EXPECT_EQ(enc_->sequence_len(long_text), model_.max_positions);
  EXPECT_EQ(enc_->sequence_len("hello"), 3u);
  std::vector<uint32_t> exact(16, 5);
  cut_sequence(exact, 16);
  EXPECT_EQ(exact.size(), 16u);
  std::vector<uint32_t> over = {1, 2, 3, 4, 5, 6};
  // Ids 4 and 5 are dropped: the first three stay and the last id, 6, takes the fourth place.
  cut_sequence(over, 4);
  EXPECT_EQ(over, (std::vector<uint32_t>{1, 2, 3, 6}));

  std::vector<float> zeros(4, 0.0f);
  // A zero row has norm 0, and dividing by it would give NaN; the row must come back unchanged.
  normalize_row(zeros);
  EXPECT_EQ(zeros, std::vector<float>(4, 0.0f));
}

TEST_F(EncoderForward, F16WeightsOpenWidened) {
  const std::string f32 = dir_.file("model.safetensors");
  const std::string tmp = dir_.file("model.f16");
  ASSERT_TRUE(safetensors::convert_safetensors_f32_to_f16(f32, tmp).ok());
  // The converter reads the source while it produces the output, so it writes to a second name.
  // The rename then replaces the directory entry, and enc_, opened from the old file, is still
  // used for the comparison below.
  std::filesystem::rename(tmp, f32);
  EXPECT_TRUE(safetensors::safetensors_is_f16(f32).value());
  auto enc = CodeEncoder::open(dir_.path());
  ASSERT_TRUE(enc.ok()) << enc.error();
  auto a = enc_->embed_query("hello");
  auto b = (*enc)->embed_query("hello");
  ASSERT_TRUE(a.ok() && b.ok());
  for (size_t i = 0; i < a->size(); ++i) EXPECT_NEAR((*a)[i], (*b)[i], 5e-2);
  // Config and tokenizer are unchanged, so the differing ids show that the weights file is part of
  // the identity too.
  EXPECT_NE(enc_->model_id(), (*enc)->model_id());
}

}  // namespace
}  // namespace pelnar::encoder
