#pragma once
// What a loaded clean-up model is made of, as the model slot owns it: the quantized weights
// with their attention caches (built by the model loading on the tensor library), and the
// tokenizer of "s1-mini-tokenizer.json" (our reader). The slot only keeps and releases them;
// the model run uses them. Destroying one frees everything it holds.

#include "normalize/cleanup_weights.h"
#include "normalize/tokenizer.h"

namespace quillet {

using CleanupTokenizer = Tokenizer;

}  // namespace quillet
