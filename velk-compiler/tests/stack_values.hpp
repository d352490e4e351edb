// Fixed values for evaluating an encoder stack, and a digest of the results, for the tests
// that pin `evaluate`'s bits: every layer gets the deterministic weights of its
// configuration, the input is a short repeating pattern of both signs, and the digest is
// 64-bit FNV-1a over each output's name and its values' bit patterns in map order.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>

#include "velk_compiler/evaluate.hpp"
#include "velk_compiler/reference.hpp"

namespace velk_compiler::testing_values {

inline TensorValues stack_values(const EncoderConfig& config, std::size_t layers) {
  const EncoderWeights weights = EncoderWeights::deterministic(config);
  TensorValues values;
  std::vector<float> input(config.sequence * config.hidden);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = (static_cast<float>(i % 19) - 9.0F) / 16.0F;
  const auto prefixed = [&](std::size_t layer, const char* name) {
    return layers == 1 ? std::string(name) : "l" + std::to_string(layer) + "_" + name;
  };
  values.emplace(prefixed(0, "input"), std::move(input));
  for (std::size_t layer = 0; layer < layers; ++layer) {
    values.emplace(prefixed(layer, "wq"), weights.wq);
    values.emplace(prefixed(layer, "wk"), weights.wk);
    values.emplace(prefixed(layer, "wv"), weights.wv);
    values.emplace(prefixed(layer, "wo"), weights.wo);
    values.emplace(prefixed(layer, "w1"), weights.w1);
    values.emplace(prefixed(layer, "w2"), weights.w2);
  }
  return values;
}

inline std::uint64_t digest(const TensorValues& values) {
  std::uint64_t hash = 0xcbf29ce484222325U;
  const auto mix = [&hash](std::uint32_t word) {
    for (int shift = 0; shift < 32; shift += 8) {
      hash ^= (word >> shift) & 0xFFU;
      hash *= 0x100000001b3U;
    }
  };
  for (const auto& [name, array] : values) {
    for (const char c : name) mix(static_cast<unsigned char>(c));
    for (const float value : array) mix(std::bit_cast<std::uint32_t>(value));
  }
  return hash;
}

}  // namespace velk_compiler::testing_values
