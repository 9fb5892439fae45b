#pragma once

// The stand-in's kqueue: the two filters freeport's macOS layer uses
// (EVFILT_PROC with NOTE_EXIT, EVFILT_SIGNAL), as Apple documents them
// (kqueue(2)), declared here for a Linux build. Not Apple's header.

#include <stdint.h>
#include <time.h>

inline constexpr int16_t EVFILT_PROC = -5;
inline constexpr int16_t EVFILT_SIGNAL = -6;
inline constexpr uint16_t EV_ADD = 0x0001;
inline constexpr uint16_t EV_ONESHOT = 0x0010;
inline constexpr uint32_t NOTE_EXIT = 0x80000000;

struct kevent {
    uintptr_t ident;
    int16_t filter;
    uint16_t flags;
    uint32_t fflags;
    intptr_t data;
    void* udata;
};

// A macro in Apple's header; a function here does the same.
inline void EV_SET(struct kevent* event, uintptr_t ident, int16_t filter, uint16_t flags,
                   uint32_t fflags, intptr_t data, void* udata) {
    event->ident = ident;
    event->filter = filter;
    event->flags = flags;
    event->fflags = fflags;
    event->data = data;
    event->udata = udata;
}

extern "C" {
int kqueue();
int kevent(int kq, const struct kevent* changelist, int nchanges, struct kevent* eventlist,
           int nevents, const struct timespec* timeout);
}
