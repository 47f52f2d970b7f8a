// Which of their instruction-set versions the kernels may pick: the widest the processor runs,
// capped by the environment variable SORVANE_CPU_FEATURES ("portable": the plain C++ versions;
// "avx2": at most AVX2 and FMA; unset or anything else: no cap), read once per process. The cap
// lets the narrower versions be run and tested on any machine; every version gives the results
// the search documents (screening scores may round differently, the neighbours and trees do not).
#pragma once

#include <cstdlib>
#include <string_view>

namespace sorvane::kernels {

namespace detail {

inline int cpu_feature_cap() {
    static const int cap = [] {
        const char* value = std::getenv("SORVANE_CPU_FEATURES");
        const std::string_view name = value == nullptr ? std::string_view{} : std::string_view{value};
        if (name == "portable") return 0;
        if (name == "avx2") return 1;
        return 2;
    }();
    return cap;
}

}  // namespace detail

// Whether a version for AVX-512 (with the given extensions) or for AVX2 may be picked.
inline bool may_use_avx512() { return detail::cpu_feature_cap() >= 2; }
inline bool may_use_avx2() { return detail::cpu_feature_cap() >= 1; }

}  // namespace sorvane::kernels
