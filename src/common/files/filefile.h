// Byte containers over a `file` the caller has opened and keeps open while
// the container lives: `filefile` reads the file in place or, after
// inmemory(true, ...), from a copy in memory or a mapping of it;
// `filefiledesc` reads it in place, positionally or from the descriptor's
// shared position. Both are read-only.
//
// Failures of the file's calls pass on as unix_exception; a short read is a
// failed verification (the missing bytes are zeros).
//
// Threads: filefile guards its copy with a recursive mutex; reads straight
// from the file need no lock (positional). filefiledesc has no lock and
// readfilenext uses the descriptor's shared position.
#pragma once

#include "common/files/file.h"
#include "common/files/fileref.h"
#include "common/memory/safepool.h"
#include "common/threads/mtex.h"

class filefile : public filebase {
public:
    // Borrows fd: it must stay open while the container lives.
    explicit filefile(file& fd);
    ~filefile() override;

    // ---- shape ----
    ustring desc() const override { return ustring("filefile"); }
    // The copy's size, else the file's length.
    int size() const override;
    fileoffset size64() const override { return size(); }
    int totchildren() const override { return size() != 0 ? 1 : 0; }
    bool contiguous() const override;
    char* start() override;
    const char* start() const override;
    char& operator[](int i) override;

    // ---- bytes (writes are refused) ----
    void addhash(lowhash& h) const override;
    void getdata(void* res) const override;
    void setdata(const void* src) override;
    void clrdata() override;
    void getslice(int offset, int size, void* res) const override;
    void setslice(int offset, int size, const void* src) override;
    void clrslice(int offset, int size) override;

    // enable: copies the file (its first altlen bytes when altlen is
    // smaller and not 0) into memory, or maps it with memmap, falling back
    // to memory when the mapping fails; false when no memory could be had
    // or the file ended early. !enable: drops the copy.
    bool inmemory(bool enable, bool memmap, bool random, unsigned int altlen) override;
    void graphimage(ustring& image) const override;
    void graphcolor(ustring& color) const override;

private:
    file& fd;
    fileref* mem;
    recursive_mutex memmut;

    PN_POOLED_ALLOC(filefile)
};

class filefiledesc : public filebase {
public:
    // Borrows fd; the size is its length now.
    explicit filefiledesc(file& fd);

    // ---- shape ----
    ustring desc() const override { return ustring("filefiledesc"); }
    int size() const override { return static_cast<int>(file_size.ivalue()); }
    fileoffset size64() const override { return file_size; }
    int totchildren() const override { return file_size != 0 ? 1 : 0; }
    bool contiguous() const override { return false; }
    char* start() override;
    const char* start() const override;
    char& operator[](int i) override;

    // ---- bytes (writes are refused) ----
    void addhash(lowhash& h) const override;
    void getdata(void* res) const override;
    void setdata(const void* src) override;
    void clrdata() override;
    void getslice(int offset, int size, void* res) const override;
    void getslice64(fileoffset offset, int size, void* res) const override;
    void setslice(int offset, int size, const void* src) override;
    void clrslice(int offset, int size) override;
    // Reads on from the descriptor's position.
    size_t readfilenext(size_t len, void* buf) override;

private:
    file& fd;
    fileoffset file_size;

    PN_POOLED_ALLOC(filefiledesc)
};
