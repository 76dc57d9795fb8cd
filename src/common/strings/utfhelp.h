// UTF-8 helpers: classification, validation, stepping, decoding and
// encoding of UTF-8 text, and conversion between UTF-8 and UTF-16.
//
// Strings classify their text once through analyze_byte_data and cache the
// result; the character iterator and the wide strings step and decode with
// the tables below. The class has no state: every member is static and may
// be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

class utfhelp {
public:
    // ---- tables ----
    // Sequence length by first byte; continuation bytes (0x80-0xBF) count 1.
    static const unsigned char sequence_length_table[256];
    // Payload bits and marker bits of a first byte, by sequence length 0-7.
    static const unsigned char first_byte_mask_table[8];
    static const unsigned char first_byte_stencil_table[8];

    // ---- classification results (cached in a string buffer's flag bits) ----
    static constexpr unsigned flag_no_8bit = 1;        // no byte is 0x80 or above
    static constexpr unsigned flag_8bit_utf8 = 2;      // 8-bit bytes, valid UTF-8
    static constexpr unsigned flag_8bit_invalid = 8;   // 8-bit bytes, not valid UTF-8
    // Every classification result is non-zero inside this mask.
    static constexpr unsigned flags_check_performed_mask = 0x0F;

    // The value get_char_value gives when there is no character to decode.
    static constexpr unsigned no_char = 0xFFEF;

    // ---- classification and validation ----
    // 1, 2 or 8 (above). Null gives 1; len == SIZE_MAX means up to the NUL.
    static unsigned analyze_byte_data(const char* s, size_t len);
    // Whether the len bytes at s form one well-formed sequence; len is the
    // sequence length the table gives for the first byte.
    static bool legal_utf8_sequence(const char* s, size_t len);
    // Whether the bytes are a run of well-formed sequences; null is valid.
    static bool is_valid_utf8(const char* s, size_t len);
    // Whether any byte is 0x80 or above; null gives false.
    static bool contains_byte_with_highbit_set(const char* s, size_t len);

    // ---- stepping ----
    static int get_length_of_next_char(const char* s) {
        return sequence_length_table[static_cast<unsigned char>(*s)];
    }
    // The next character; stays at a NUL byte and never steps over one.
    static const char* move_char_ptr(const char* s);
    // The start of the character before s; s must lie within the text
    // that begins at strbegin (when strbegin is given).
    static const char* move_char_ptr_backward(const char* strbegin, const char* s);

    // ---- decoding and encoding ----
    // Code point of the character at s; no_char (with conversionError set
    // when a continuation byte is missing) when nothing can be decoded.
    static unsigned get_char_value(const char* s, bool& conversionError);
    // Writes the 1 to 4 UTF-8 bytes of value to result and their count to len.
    static void get_char(unsigned value, int& len, char* result);
    static int calculate_bytes_for_utf8_char(uint32_t cp);
    // UTF-8 size of a 0-terminated wide string; null or empty gives 0.
    static size_t calculate_bytes_for_utf8_string(const wchar_t* s);
    // UTF-8 size of a 0-terminated UTF-16 string.
    static size_t calculate_bytes_for_utf8_string(const uint16_t* s);
    // UTF-16 units that a 0-terminated UTF-8 string needs.
    static long calculate_words_for_utf16_string(const char* s, bool& conversionError);
    // UTF-8 bytes of cp packed lowest first (first byte in bits 0-7).
    static uint64_t form_utf8_bytes(uint32_t cp);

    // ---- UTF-16 conversion ----
    // bytelen -1: up to the NUL. Result: units the whole input needs (only
    // wordlen are written), or -1 on bad arguments or a decoding error. A
    // code point above U+10FFFF fails a verification and counts two units.
    static long utf8_to_utf16(const char* utf8p, long bytelen, uint16_t* utf16p, long wordlen,
                              bool& conversionError);
    // wordlen -1: up to the 0 unit. Result: bytes the whole input needs
    // (only bytelen are written, no terminator), or -1 on bad arguments.
    static long utf16_to_utf8(const uint16_t* utf16p, long wordlen, char* utf8p, long bytelen);

    // ---- repair ----
    // Overwrites every byte of each ill-formed sequence with replacement;
    // a sequence cut short by the end of the text is left and ends the walk.
    static void replace_invalid_utf8_byte(char* s, size_t len, char replacement);
};
