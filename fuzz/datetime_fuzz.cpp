// Date and time texts: the datetime, pndate and pntime readers and apply()
// take any text; a date read in UTC is written and read back to the same
// second.
#include <cstdint>

#include "common/time/datetime.h"
#include "support/fuzz_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ustring in = fuzz::text(data, size);
    try {
        datetime d(in);
        ubigint64 t = d.tobtime();
        if (t != 0 && t != ~static_cast<ubigint64>(0)) {
            ustring image = d.image(true, false);
            datetime back(image);
            fuzz::require(back.tobtime() / 10000000 == t / 10000000);
        }
    } catch (datetimeerror) {
    }
    try {
        datetime d(static_cast<epoch_t>(86400));
        d.apply(in, true);
        d.apply(in, false);
    } catch (datetimeerror) {
    }
    try {
        pndate day(in);
        pntime time(in);
        (void)day.image(true, false);
        (void)time.image(true);
    } catch (datetimeerror) {
    }
    tm t{};
    (void)posixtime::strptime(in, "%Y-%m-%d %H:%M:%S", t);
    return 0;
}
