// ctest-label: threads

// Processor facts: decoding of the leaf-1 signature, and gathering once.
#include "common/os/cpumodel.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

TEST(Cpuspec, DecodesSignatures) {
    const struct {
        int signature;
        int family, model, stepping;
    } cases[] = {
        {0x000306C3, 6, 60, 3},   // base family 6: the extended model counts
        {0x00800F10, 23, 1, 0},   // base family 15: extended family and model count
        {0x00020512, 5, 1, 2},    // base family 5: the extended model does not
        {0x00000F00, 15, 0, 0},
    };
    for (const auto& c : cases) {
        int family = -1, model = -1, stepping = -1;
        cpuspec::decode(c.signature, family, model, stepping);
        EXPECT_EQ(family, c.family) << std::hex << c.signature;
        EXPECT_EQ(model, c.model) << std::hex << c.signature;
        EXPECT_EQ(stepping, c.stepping) << std::hex << c.signature;
    }
}

TEST(Cpuspec, GathersOnce) {
    EXPECT_TRUE(CPU.inited.value());
    EXPECT_GE(CPU.max_input_cpuid, 1);
    int family, model, stepping;
    cpuspec::decode(CPU.feature_information_eax, family, model, stepping);
    EXPECT_EQ(CPU.family_id, family);
    EXPECT_EQ(CPU.model, model);
    EXPECT_EQ(CPU.stepping_id, stepping);

    cpuspec c;
    c.model = -7;
    c.initialize();
    EXPECT_EQ(c.model, -7);
}

TEST(Cpuspec, ConcurrentCallersSeeTheFacts) {
    // A fresh object whose facts nobody has gathered yet.
    cpuspec c;
    c.inited = false;
    c.gathered = 0;
    c.max_input_cpuid = 0;
    int seen[4] = {0, 0, 0, 0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&c, &seen, i] {
            c.initialize();
            seen[i] = c.max_input_cpuid;
        });
    for (auto& t : threads) t.join();
    for (int s : seen) EXPECT_EQ(s, CPU.max_input_cpuid);
}
