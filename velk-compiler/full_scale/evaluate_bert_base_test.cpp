// The bits of `evaluate` on the 12-layer BERT-base stack (sequence 128, hidden 768, 12 heads,
// feed-forward 3072), as examples/bert-base-12.json describes it, on the fixed values of
// stack_values.hpp: the digest was recorded from the straightforward loops the golden
// evaluation began with. Full scale, so it runs in optimised builds only, labelled full_scale.
#include <gtest/gtest.h>

#include <cstdint>

#include "stack_values.hpp"
#include "velk_compiler/encoder.hpp"
#include "velk_compiler/evaluate.hpp"

namespace velk_compiler {
namespace {

constexpr EncoderConfig BERT_BASE{.sequence = 128, .hidden = 768, .heads = 12, .feed_forward = 3072};
constexpr std::size_t BERT_BASE_LAYERS = 12;
constexpr std::uint64_t BERT_BASE_DIGEST = 0x90e5e8ca3d409831U;

TEST(EvaluateFullScale, BertBaseStackKeepsItsBits) {
  const Result<Graph> graph = encoder_stack(BERT_BASE, BERT_BASE_LAYERS);
  ASSERT_TRUE(graph);
  const Result<TensorValues> outputs = evaluate(*graph, testing_values::stack_values(BERT_BASE, BERT_BASE_LAYERS));
  ASSERT_TRUE(outputs) << outputs.error();
  const std::uint64_t digest = testing_values::digest(*outputs);
  EXPECT_EQ(digest, BERT_BASE_DIGEST) << std::hex << "digest 0x" << digest;
}

}  // namespace
}  // namespace velk_compiler
