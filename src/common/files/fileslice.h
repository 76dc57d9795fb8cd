// Slices: a window onto another container that shares its bytes. Three
// variants by the width of the window's offset and size: `fileslice32`
// (both 32-bit, the ordinary one), `fileslice64` (64-bit offset) and
// `fileslice6464` (64-bit offset and size). The factories of fileref pick
// the variant from the values.
//
// A slice checks every range against its window before it passes it on to
// its base, which checks it again against its own size; a window that lies
// partly outside its base reads as zeros there and is never written there.
// A slice without a base reads and writes nothing.
#pragma once

#include "common/files/fileref.h"

// ---- fileslice -------------------------------------------------------------------
class fileslice : public filebase {
public:
    // Shares `base`; a negative size fails a verification and gives 0.
    fileslice(const fileref& base, int size);

    // The window's start as a 32-bit value.
    virtual int ioffset() const = 0;

    bool contiguous() const override { return fbase.isnull() || fbase.contiguous(); }
    // The base's start plus ioffset(); null when the window does not lie
    // inside the base.
    char* start() override;
    const char* start() const override;
    fileoffset absoffset() const override { return offset() + fbase.absoffset(); }
    void addhash(lowhash& h) const override;
    void getdata(void* res) const override;
    void setdata(const void* src) override;
    void clrdata() override;
    void getslice(int offset, int size, void* res) const override;
    void setslice(int offset, int size, const void* src) override;
    void clrslice(int offset, int size) override;
    void getslice64(fileoffset offset, int size, void* res) const override;
    void setslice64(fileoffset offset, int size, const void* src) override;
    void setslice64(fileoffset offset, const fileref& data, bool bThisIsBackupStream) override;
    void signalNtfsSourceToNonNtfsTarget(bool bNtfsToNonNtfs) override;
    void signalMacOSXSourceToNonMacOSXTarget(bool bMacToNonMac) override;
    char& operator[](int i) override;
    bool allzeros() const override;
    // Slices of the base, never chains of slices.
    fileref makeslice(int offset, int size) override;
    fileref makeslice64(fileoffset offset, fileoffset size) override;
    using filebase::makeslice64;
    void graphimage(ustring& image) const override;
    void graphcolor(ustring& color) const override;
    void graphchildren(const graphcontext& ctx) const override;

protected:
    // Whether [offset, offset + size) lies in the window (verified).
    bool inwindow(int64_t offset, int64_t size) const;
    // Whether the whole window lies inside the base's bytes (verified).
    bool windowinbase() const;

    fileref fbase;
};

// ---- fileslice32 -----------------------------------------------------------------
class fileslice32 : public fileslice {
public:
    fileslice32(const fileref& base, int offset, int size);

    ustring desc() const override;
    fileoffset offset() const override { return foffset; }
    int ioffset() const override { return foffset; }
    bool isslice(fileref& base, int& offset) const override;
    // Moves the window: the offset grows by `offset`, the size becomes
    // `size`.
    void moveslice(int offset, int size) override;

private:
    int foffset;

    PN_POOLED_ALLOC(fileslice32)
};

// ---- fileslice64 -----------------------------------------------------------------
class fileslice64 : public fileslice {
public:
    fileslice64(const fileref& base, fileoffset offset, int size);

    ustring desc() const override;
    fileoffset offset() const override { return foffset; }
    int ioffset() const override { return static_cast<int>(foffset.ivalue()); }

private:
    fileoffset foffset;

    PN_POOLED_ALLOC(fileslice64)
};

// ---- fileslice6464 ---------------------------------------------------------------
// Keeps its size in fsize64 (fsize stays 0).
class fileslice6464 : public fileslice {
public:
    fileslice6464(const fileref& base, fileoffset offset, fileoffset size64);

    ustring desc() const override;
    int size() const override { return static_cast<int>(fsize64.ivalue()); }
    fileoffset size64() const override { return fsize64; }
    fileoffset offset() const override { return foffset; }
    int ioffset() const override { return static_cast<int>(foffset.ivalue()); }
    int totchildren() const override { return fsize64 != 0 ? 1 : 0; }

private:
    fileoffset foffset;
    fileoffset fsize64;

    PN_POOLED_ALLOC(fileslice6464)
};
