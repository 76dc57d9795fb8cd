// Processor facts from the CPUID instruction: the highest basic leaf, the
// displayed family, model and stepping, and the three feature words of
// leaf 1. Gathered once per process into the global `CPU`, built before
// main; the lock-free lists read its leaf-1 ECX word (16-byte
// compare-exchange) and may do so before CPU's own constructor has run, so
// they call initialize() first.
//
// Threads: initialize() gathers the facts once; a thread that calls it
// while another is gathering waits until the facts are stored. The fields
// are read-only afterwards.
#pragma once

#include "common/memory/safeint.h"

class cpuspec {
public:
    // Clears inited and gathers the facts.
    cpuspec();

    // Gathers the facts unless that was done before.
    void initialize();

    // Family, model and stepping as displayed, from a leaf-1 signature:
    // the extended family counts only with base family 15, the extended
    // model only with base family 6 or 15.
    static void decode(int signature, int& family, int& model, int& stepping);

    safebool inited;
    int feature_information_eax;  // the leaf-1 signature
    int feature_information_ecx;
    int feature_information_edx;
    int max_input_cpuid;
    int stepping_id;
    int model;
    int family_id;
    // Set (release) once the fields are stored; callers that lost the race
    // wait for it (acquire).
    int gathered;
};

extern cpuspec CPU;
