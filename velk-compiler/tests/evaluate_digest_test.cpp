// The bits of `evaluate` pinned: digests of encoder stacks on fixed values, recorded from the
// straightforward loops the golden evaluation began with, so that no faster form of its
// kernels can change a single output bit unnoticed. Shapes that are no multiple of any
// vector or block width are among them; every path of the processor and 1 and 16 threads give
// the same digest. The 12-layer BERT-base stack has its own labelled
// test in optimised builds (full_scale/).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "stack_values.hpp"
#include "velk_compiler/encoder.hpp"
#include "velk_compiler/evaluate.hpp"
#include "velk_compiler/kernels.hpp"

namespace velk_compiler {
namespace {

struct DigestCase {
  std::string name;
  EncoderConfig config;
  std::size_t layers;
  std::uint64_t digest;
};

TEST(EvaluateDigest, EncoderStacksKeepTheirBits) {
  const DigestCase cases[] = {
      {"default encoder", EncoderConfig{}, 1, 0x7206b2a849554281U},
      {"awkward two layers", EncoderConfig{.sequence = 37, .hidden = 100, .heads = 4, .feed_forward = 207}, 2,
       0xa56f69a15da8ff6cU},
      {"one row", EncoderConfig{.sequence = 1, .hidden = 17, .heads = 1, .feed_forward = 33}, 3, 0x02ffca06fa2d8050U},
  };
  for (const DigestCase& c : cases) {
    const Result<Graph> graph = encoder_stack(c.config, c.layers);
    ASSERT_TRUE(graph) << c.name;
    const TensorValues given = testing_values::stack_values(c.config, c.layers);
    for (const KernelPath path : available_kernel_paths()) {
      for (const std::size_t threads : {std::size_t{1}, std::size_t{16}}) {
        const Result<TensorValues> outputs = evaluate(*graph, given, {.path = path, .threads = threads});
        ASSERT_TRUE(outputs) << c.name << ": " << outputs.error();
        const std::uint64_t digest = testing_values::digest(*outputs);
        EXPECT_EQ(digest, c.digest) << c.name << ", " << kernel_path_name(path) << " on " << threads
                                    << " threads: digest 0x" << std::hex << digest;
      }
    }
  }
}

}  // namespace
}  // namespace velk_compiler
