// A multi-threaded evaluation, small enough for ThreadSanitizer (the tsan preset runs it):
// every kernel of an encoder stack spread over several threads, on every path of the
// processor, gives the bits of one thread, and two evaluations run at once from two threads
// of their own give them as well.
#include <gtest/gtest.h>

#include <thread>

#include "stack_values.hpp"
#include "velk_compiler/encoder.hpp"
#include "velk_compiler/evaluate.hpp"
#include "velk_compiler/kernels.hpp"

namespace velk_compiler {
namespace {

TEST(ThreadedEvaluation, SameBitsOnManyThreads) {
  const EncoderConfig config{.sequence = 40, .hidden = 96, .heads = 4, .feed_forward = 200};
  const Result<Graph> graph = encoder_stack(config, 2);
  ASSERT_TRUE(graph);
  const TensorValues given = testing_values::stack_values(config, 2);
  const Result<TensorValues> single = evaluate(*graph, given, {.path = KernelPath::Portable, .threads = 1});
  ASSERT_TRUE(single) << single.error();
  for (const KernelPath path : available_kernel_paths()) {
    Result<TensorValues> first;
    Result<TensorValues> second;
    {
      const std::jthread one([&] { first = evaluate(*graph, given, {.path = path, .threads = 4}); });
      const std::jthread two([&] { second = evaluate(*graph, given, {.path = path, .threads = 3}); });
    }
    ASSERT_TRUE(first && second) << kernel_path_name(path);
    EXPECT_EQ(testing_values::digest(*first), testing_values::digest(*single)) << kernel_path_name(path);
    EXPECT_EQ(testing_values::digest(*second), testing_values::digest(*single)) << kernel_path_name(path);
  }
}

}  // namespace
}  // namespace velk_compiler
