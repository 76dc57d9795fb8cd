// Word scrambling of storage-server messages.
//
// On connections that use it, the socket layer scrambles everything of a
// message after its first header part (the words of the body, extra header,
// data and pad bytes) with one word of the table `scramble`, chosen by the
// message's serial and sequence numbers, and sends the XOR of the scrambled
// words as the message's check word. This is legacy framing that both ends
// must speak, not protection: the table is public and the scheme is a plain
// XOR, so it hides nothing from anyone who reads the wire.
//
// Threads: munge keeps no state and the table is constant; any thread may
// scramble any buffer.
#pragma once

#include <cstdint>

// The 256 scrambling words. Every end of a scrambled connection must use
// this same table; quickhash folds bytes through it as well.
extern const uint32_t scramble[256];

class munge {
public:
    munge() {}
    ~munge() {}

    // Scrambles the first n bytes of p, cut down to a multiple of 4, as
    // little-endian 32-bit words: each word is XORed with the table word at
    // index & 0xff. The 1 to 3 bytes after the last whole word stay as they
    // are. Returns the XOR of the scrambled words: 0 when n is below 4.
    static int encrypt(int index, char* p, int n);
    // Undoes encrypt with the same index and length and returns the same
    // check word: the XOR of the words as they were before unscrambling.
    static int decrypt(int index, char* p, int n);
};
