// Test helpers for byte containers: buffers made from std::string, and the
// count of failed verifications (with the trace they write kept off the
// test output).
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "common/files/fileref.h"
#include "common/log/debug.h"

// A memory buffer holding exactly these bytes.
inline fileref membuf(const std::string& s) {
    fileref f;
    f.initmem(s.data(), s.size());
    return f;
}

// A concatenation of one memory buffer per part.
inline fileref catbuf(std::initializer_list<std::string> parts) {
    fileref f;
    f.initcat(4);
    for (const std::string& p : parts) f.append(membuf(p));
    return f;
}

// Runs fn with standard error captured; returns what was written there.
template <class F>
std::string tracedby(F fn) {
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

// Runs fn and returns how many verifications (errors) it failed.
template <class F>
int verifyfailures(F fn) {
    const int before = debug::errors();
    tracedby(fn);
    return debug::errors() - before;
}
