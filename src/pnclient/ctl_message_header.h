// The frame of a control message. On the wire a frame is a 4-byte length
// word (written by the frame I/O of ctl_connection), a 6-byte header and a
// body:
//
//   offset 0  magic 0xA5
//   offset 1  version 1, 2 or 3
//   offset 2  CRC-32 (little-endian) of the 6 header bytes taken while
//             bytes 2-5 hold the body length; the body is not covered
//   offset 6  body: the XML text (version 1), or that text under
//             AES-128-ECB with PKCS#7 padding (versions 2 and 3, which
//             differ only in the size limit a connection applies)
//
// The cipher obfuscates; the link's protection is TLS. The keys are the
// settings of obk_setting.h.
//
// Stateless: every call uses its own cipher context and buffers, so any
// thread may call any operation.
#pragma once

#include "common/files/fileref.h"

class ctl_message_header {
public:
    enum version : int { version_nul = 0, version_1 = 1, version_2 = 2, version_3 = 3, version_newest = 3 };
    enum key : int { key_nul = 0, key_agent_message = 1, key_ctl_message = 2 };

    static constexpr unsigned char magic = 0xA5;
    static constexpr int header_size = 6;

    // Builds the 6-byte header into headerfr and the body into contentsfr
    // (version 1 shares xmlmess; a version outside 1-3 is written as 3).
    // False, with both buffers empty, when the body cannot be enciphered
    // (an unusable key setting): nothing may then be sent.
    static bool genheader(const fileref& xmlmess, fileref& headerfr, fileref& contentsfr, version vers);
    // Checks one frame (header and body, no length word): the version with
    // xmlmess the plain body, or version_nul for a wrong magic, an unknown
    // version, a CRC that does not match the frame's size, or a body that
    // does not decipher.
    static version checkheader(const fileref& data, fileref& xmlmess, bool output_debug_on_magic_mismatch);
    // data enciphered (encode) or deciphered under the key of kind okey.
    // key_nul, an empty or null input gives the input unchanged. Deciphering
    // with appendnull adds one NUL byte, counted in the size. A failed
    // cipher step (length not a multiple of 16, bad padding, unusable key)
    // gives a null handle.
    static fileref obfuscate(const fileref& data, bool encode, key okey, bool appendnull);

    // The CRC of a header whose bytes 2-5 stand for a body of n bytes.
    static unsigned int headercrc(unsigned char magicbyte, unsigned char versionbyte, unsigned int n);

    ctl_message_header() = delete;
};
