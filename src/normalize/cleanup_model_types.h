#pragma once
// What a loaded clean-up model is made of, as the model slot owns it: the quantized weights
// with their attention caches, and the tokenizer of "s1-mini-tokenizer.json". The slot only
// keeps and releases them; the model loading builds them (and gives the weights their content)
// and the model run uses them. Destroying one frees everything it holds.

#include "normalize/tokenizer.h"

namespace quillet {

// The quantized Qwen3 model on the processor, with one attention (key/value) cache per layer.
struct CleanupWeights {};

// The tokenizer read from "s1-mini-tokenizer.json".
using CleanupTokenizer = Tokenizer;

}  // namespace quillet
