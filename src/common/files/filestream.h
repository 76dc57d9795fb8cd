// A byte container over a file opened on disk, read or written as a stream:
// sequentially from a position that advances with each write, or at given
// positions. Writing skips sparse ranges (a null sink's bytes) with a seek,
// so the file keeps its holes. A stream opened for reading may take an
// exclusive lock; a lock another holder keeps closes the stream again and
// sets isshareerror().
//
// I/O errors are reported as user messages with a severity: a write that
// fails on a full, read-only or vanished device ends the run (exit code
// 157) unless x15 bit 0x80 is set; every other error is reported and the
// operation returns -1. iserror(threshold) tells whether a report at least
// that severe was made.
//
// Encrypted files cannot be opened on this platform: such a stream stays
// closed.
//
// Threads: a stream is used by one thread.
#pragma once

#include "common/files/fileref.h"
#include "common/files/upath.h"
#include "common/memory/safepool.h"
#include "common/strings/ustring.h"
#include "common/threads/mtex.h"
#include "common/threads/threadbase.h"
#include "common/time/datetime.h"

class DIRELEM;

// The object through which encrypted files would be read or written; here
// it only exists to report that this is not available.
class encryptedfile : public threadbase {
public:
    encryptedfile() : threadbase(ustring("encryptedfile")) {}
    void body() override {}

    PN_POOLED_ALLOC(encryptedfile)
};

class filestreambase : public filebase {
public:
    // Open path for reading; true when the file is open.
    virtual bool create(const upath& path, fileoffset size, bool exclusive, bool use_backup_calls, bool encrypted,
                        int createFlags) = 0;
    // Create the file a directory record describes for writing (restore);
    // true when the file is open.
    virtual bool create(DIRELEM& direlem, bool keep, bool use_backup_calls, bool setshortname, bool& bSecurityLost,
                        int iOpenfilerestoreoption, bool& bRenamed) = 0;
};

class filestream : public filestreambase {
public:
    // ---- construction ----
    // Closed until create().
    filestream();
    // Closes the file.
    ~filestream() override;

    // ---- opening and closing ----
    // Opens for reading; with exclusive (and not encrypted) takes a
    // non-blocking flock. Not open: iserror(ERRCODE_ERR) and false.
    bool create(const upath& path, fileoffset size, bool exclusive, bool use_backup_calls, bool encrypted,
                int createFlags) override;
    // Creates for writing (truncated unless keep) and sizes the file to
    // the record's size. False when the file is not open or an error of
    // at least warning severity was reported.
    bool create(DIRELEM& direlem, bool keep, bool use_backup_calls, bool setshortname, bool& bSecurityLost,
                int iOpenfilerestoreoption, bool& bRenamed) override;
    // Opens the path with the open(2) flags; false when it did not open.
    bool fileopen(int openmode, bool& bFileWasOpen, int createFlags);
    // Opens for the stream's mode (1: read-write, created, truncated
    // unless bKeep; 0: read only).
    bool filecreate(DIRELEM& direlem, bool bKeep, bool bSetShortName, bool& bSecurityLost, bool& bFileWasOpen);
    // Closes the descriptor; 0 when it was not open, else close(2)'s result.
    int closefilestream();
    bool QueryFileIsOpen() const;
    void MarkFileAsClosed();

    // ---- descriptor calls ----
    // Positions f at off; true when it got there.
    bool seek(int f, fileoffset off) const;
    fileoffset getsize(int f);
    bool setfilesize(int f, fileoffset size);
    // Non-blocking exclusive flock; a refusal because another holder has
    // the lock sets shareerror.
    bool setexclusive(int f, bool& shareerror);
    // Sequential and positional transfers; -1 after a reported error.
    int write(int f, const void* buf, int size);
    int write(int f, const void* buf, int size, fileoffset offset);
    using filebase::read;
    int read(int f, void* buf, int size);
    int read(int f, void* buf, int size, fileoffset offset);

    // ---- stream access ----
    // Exactly size bytes from offset (a short read fails a verification;
    // the rest of res is then zeros).
    void getslice(int offset, int size, void* res) const override;
    // Up to len bytes from the current position; 0 when closed, encrypted
    // or after an error.
    size_t readfilenext(size_t len, void* buf) override;
    // Writes data's bytes at the sequential position, or skips a null
    // sink's size leaving a hole; the count written or skipped, 0 closed.
    int writefilenext(const fileref& data) override;

    // ---- errors ----
    // Reports errno for the operation szType and records the severity;
    // ERRCODE_NONE lets the error decide (see the top of this file).
    void displayerror(const char* szType, bool abortondiskerror, errorseveritycode escErr) const;
    // True when escThreshold is at or above the last reported severity.
    bool iserror(errorseveritycode escThreshold) const override;
    bool isshareerror() const override { return shareerror; }
    bool canretry() const override { return retry; }

    // ---- shape ----
    ustring desc() const override { return ustring("filestream"); }
    int size() const override { return static_cast<int>(fsize.ivalue()); }
    fileoffset size64() const override { return fsize; }
    bool contiguous() const override { return false; }
    bool getdatarange(fileoffset&, fileoffset&) const override { return false; }
    // The name of a backup stream identifier; "Unknown" for others.
    ustring streamIdImage(unsigned int dwStreamId) const;

    // ---- not supported by a stream: fail a verification ----
    char* start() override;
    const char* start() const override;
    char& operator[](int i) override;
    void addhash(lowhash& h) const override;
    void getdata(void* res) const override;
    void setdata(const void* src) override;
    void clrdata() override;
    void setslice(int offset, int size, const void* src) override;
    void clrslice(int offset, int size) override;
    void getslice64(fileoffset offset, int size, void* res) const override;
    using filebase::setslice64;
    void setslice64(fileoffset offset, int size, const void* src) override;

    // Open streams, counted only while x02 bit 0x10000 traces them.
    static int open_file_count;

private:
    // The path as the system calls take it.
    ustring pathtext() const { return path.image(ustring("/")); }

    fileoffset m_foOSFilePointer;
    // Bookkeeping of platforms with backup streams; unused here.
    bool data_stream_found;
    fileoffset backup_data_start;
    fileoffset backup_data_length;
    fileoffset m_foNextStreamHeader;
    unsigned char srcVolType;
    mutable errorseveritycode m_error;
    bool shareerror;
    bool retry;
    upath path;
    int mode;
    epoch_t mtime;
    int fdesc;
    encryptedfile* pencfile;
    bool encrypted;
    fileoffset fsize;
    mtex mut;

    PN_POOLED_ALLOC(filestream)
};
