/*
 * Fills the global CPU from CPUID. The first caller of initialize claims inited, reads leaf 0 and,
 * when it exists, leaf 1, decodes the signature, and publishes the result through gathered, while
 * later callers yield until that happens. On other architectures every field ends up 0.
 */
#include "common/os/cpumodel.h"

#include <cpuid.h>
#include <sched.h>

cpuspec CPU;

cpuspec::cpuspec() {
    inited = false;
    __atomic_store_n(&gathered, 0, __ATOMIC_RELEASE);
    initialize();
}

void cpuspec::decode(int signature, int& family, int& model_, int& stepping) {
    const unsigned sig = static_cast<unsigned>(signature);
    stepping = static_cast<int>(sig & 0xf);
    const int basemodel = static_cast<int>((sig >> 4) & 0xf);
    const int basefamily = static_cast<int>((sig >> 8) & 0xf);
    family = basefamily;
    // Example: signature 0x000906EA gives stepping 10, base model 14 and family 6; the extended
    // model 9 then makes the model 14 + 144 = 158.
    if (basefamily == 15) family += static_cast<int>((sig >> 20) & 0xff);
    model_ = basemodel;
    if (basefamily == 6 || basefamily == 15) model_ += static_cast<int>((sig >> 16) & 0xf) << 4;
}

void cpuspec::initialize() {
    if (inited.set(true)) {
        // Another caller gathers: its facts are ours once stored.
        while (__atomic_load_n(&gathered, __ATOMIC_ACQUIRE) == 0) sched_yield();
        return;
    }
    unsigned a = 0, b = 0, c = 0, d = 0;
#if defined(__x86_64__) || defined(__i386__)
    __cpuid(0, a, b, c, d);
    max_input_cpuid = static_cast<int>(a);
    a = b = c = d = 0;
    // Leaf 1 is read only when leaf 0 reports it; otherwise the signature and feature words stay
    // 0.
    if (max_input_cpuid >= 1) __cpuid(1, a, b, c, d);
#else
    max_input_cpuid = 0;
#endif
    feature_information_eax = static_cast<int>(a);
    feature_information_ecx = static_cast<int>(c);
    feature_information_edx = static_cast<int>(d);
    decode(feature_information_eax, family_id, model, stepping_id);
    __atomic_store_n(&gathered, 1, __ATOMIC_RELEASE);
}
