/*
 * Picks one of three models by going from the strictest limit to the loosest: no AVX2 settles it
 * whatever the cores and memory, then few cores, then middling cores or little memory, and what
 * remains gets the largest.
 */
#include "engine/model_recommendation.h"

#include <fmt/format.h>

#include "engine/cpu_gate.h"
#include "platform/system_info.h"

namespace quillet {

HardwareProbe recommend_for(std::uint64_t physical_cores, std::uint64_t ram_mb, bool avx2) {
  HardwareProbe p;
  p.cores = physical_cores == 0 ? 1 : physical_cores;
  p.ram_mb = ram_mb;
  p.avx2 = avx2;
  // The thresholds look at the reported count, so an unknown (0) count counts as few cores.
  const auto n = physical_cores;
  if (!avx2) {
    p.recommended_id = "base.en-q8_0";
    p.why = "no AVX2 on this CPU — Base q8 is the quant that stays fast without it";
  } else if (n <= 3) {
    p.recommended_id = "base.en-q8_0";
    p.why = "few cores — Base keeps dictation feeling instant";
  } else if (n <= 7 || ram_mb < 7000) {
    p.recommended_id = "small.en-q5_1";
    p.why = fmt::format("{} cores handle Small's accuracy without feeling laggy", p.cores);
  } else {
    p.recommended_id = "large-v3-turbo-q5_0";
    p.why =
        fmt::format("{} cores and {} GB of RAM run Turbo — near-best accuracy at dictation speed",
                    p.cores, ram_mb / 1000);
  }
  return p;
}

HardwareProbe recommend_model() {
  return recommend_for(physical_core_count(), platform::total_memory_bytes() >> 20,
                       platform::cpu_has_avx2());
}

}  // namespace quillet
