/*
 * Owns a replaceable udpsockimpl. open builds a fresh one from the stored port, buffer size and
 * broadcast choice, installs it, then closes and deletes the old one. close only closes the
 * current one, which is kept until the next open or destruction.
 */
#include "common/net/sock.h"

udpsock::udpsock(unsigned port_, size_t bufsize_, bool broadcast_)
    : sock(tsocktype::udp), broadcast(broadcast_), impl(nullptr) {
    ipaddr = IPADDR(tipaddr::none, port_);
    bufsize = bufsize_;
}

udpsock::~udpsock() {
    if (impl != nullptr) {
        impl->close();
        delete impl;
        impl = nullptr;
    }
}

unsigned udpsock::port() const { return impl != nullptr ? impl->getport() : 0; }

bool udpsock::open(const ustring& netbind) {
    udpsockimpl* n = new udpsockimpl(ipaddr.getport(), bufsize, broadcast);
    if (!isautoclose) n->isautoclose = false;
    udpsockimpl* old = impl;
    impl = n;
    if (old != nullptr) {
        old->close();
        delete old;
    }
    return n->open(netbind);
}

void udpsock::close() {
    if (impl != nullptr) impl->close();
}
