// The system's own exceptions. Each remembers the call stack of the place
// where it was built, so a catcher far away can still show where the fault
// arose. unix_exception carries an operating-system error number and its
// text (thrown by the file and file-system utilities); server_exception a
// storage-server response code (from a failed verification in a source file
// on the exception list, a rejected server text, or a server's answer).
//
// Exceptions are thrown by value and caught by reference; an object belongs
// to the thread that caught it.
#pragma once

#include "common/log/msgerrors.h"
#include "common/strings/ustring.h"

class uexception {
public:
    virtual ~uexception() {}
    // One line "[%d] | %016lx\n" (process id, address) per stored address;
    // empty when none was stored.
    virtual ustring image();

    // Number of stored return addresses (at most maxstack).
    int depth() const { return n; }
    // Does nothing; kept for call sites that need a statement in a handler.
    void noop() {}

    static constexpr int maxstack = 100;

protected:
    // Takes the current call stack.
    uexception();
    uexception(const uexception& other);
    uexception& operator=(const uexception& other);

private:
    void* stack[maxstack];
    int n;
};

class unix_exception : public uexception {
public:
    // Takes the current errno.
    unix_exception();
    explicit unix_exception(int errval);
    ~unix_exception() override {}

    int get_errno() const { return errval; }
    ustring get_errstr() const { return errstr; }
    // True for errors of the medium: EIO, ENOSPC and EROFS.
    bool ioerror() const;
    // "Unix exception " + the error text + "\n" + the call stack.
    ustring image() override;

private:
    int errval;
    ustring errstr;
};

// An exception told apart by its name, for families too small for classes
// of their own (the network layer's time-out is "tcp timeout").
class named_exception : public uexception {
public:
    explicit named_exception(const ustring& name) : name(name) {}
    ~named_exception() override {}

    const ustring& getname() const { return name; }
    // The name, " exception\n", then the call stack.
    ustring image() override;

private:
    ustring name;
};

class message;

class server_exception : public uexception {
public:
    explicit server_exception(msgerrors code) : msgerror(code) {}
    // The response code of a storage-server answer; a null handle is
    // filled with a NO_MESSAGE first, whose code is MSG_ERR_MISC. Defined
    // with the message (storage/message.cpp).
    explicit server_exception(const message& m);
    ~server_exception() override {}

    int get_errno() const { return msgerror; }
    // "server_exception(%s)" with the code's name.
    ustring image() override;

private:
    msgerrors msgerror;
};
