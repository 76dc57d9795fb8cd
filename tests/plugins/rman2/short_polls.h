// Test aid: the jobs' one-second polls (each channel's receive wait, the
// wait for RMAN's end per pass), their pauses around the channels and the
// one-second polls for a tool's end, shortened for one test and put back
// afterwards, so that a job goes on as soon as a stand-in has spoken or
// ended instead of at the next full second (time limits still count whole
// seconds). The tests that run the program itself set the same through its
// environment (short_polls_env).
#pragma once

#include <string>

#include "pnclient/pnspawn.h"
#include "rman2/pnconnect.h"
#include "rman2/pnoracle_assist.h"

// The short poll, in milliseconds.
constexpr unsigned int short_poll_ms = 20;
// The program's variable and its value.
constexpr const char short_polls_name[] = "PNORACLE_TEST_POLL_MS";
constexpr const char short_polls_value[] = "20";
inline std::string short_polls_env() { return std::string(short_polls_name) + "=" + short_polls_value; }

class short_polls {
public:
    short_polls()
        : recv(pnconnect::set_recv_wait_ms(static_cast<int>(short_poll_ms))),
          pass(pnoracle_assist::set_pass_wait_ms(short_poll_ms)),
          tool(pnspawn::set_wait_poll_ms(short_poll_ms)) {}
    ~short_polls() {
        pnconnect::set_recv_wait_ms(recv);
        pnoracle_assist::set_pass_wait_ms(pass);
        pnspawn::set_wait_poll_ms(tool);
    }
    short_polls(const short_polls&) = delete;
    short_polls& operator=(const short_polls&) = delete;

private:
    int recv;
    unsigned int pass;
    unsigned int tool;
};
