/* A forked child's start. After a fork only the forking thread runs in the
 * child: a lock another thread held stays held for good, and the handles,
 * sessions, threads and byte-range locks a module keeps belong to the parent
 * (the system does not hand a child its parent's byte-range locks, nor its
 * undo counts of the event semaphores). A module therefore gives its process
 * state up in every child, in a handler that runs right after the fork, and
 * starts afresh when the child next initialises it. What the parent's state
 * owned is abandoned, never closed or freed: closing could act on objects
 * the parent still shares (a last user's unlink, a user count, a session
 * with the prompt server). The handlers only store: they allocate nothing
 * and call nothing that could wait. */
#pragma once

#include <pthread.h>

#include <new>

#include "ko/base.h"

namespace ko {

/* Registers a handler that runs in every child the process forks from now
 * on; false when it could not be registered. Modules register theirs when
 * the library is loaded, before any state exists. */
inline bool AtForkChild(void (*handler)())
{
    return pthread_atfork(nullptr, nullptr, handler) == 0;
}

/* This process's place in its line of forks: 0 in the process that loaded
 * this copy of the runtime, one more in each forked child than in its
 * parent. State stamped with it at its making is a parent's, and given up,
 * once the two differ; no process id is asked, so it holds in every pid
 * namespace and however the ids are reused. */
u64 ForkGeneration();

/* Makes an object anew in place and gives the old one up without its
 * destructor: for locks another thread may have held at the fork, and for
 * tables whose entries belong to the parent. */
template <class T>
void Renew(T &object)
{
    new (&object) T();
}

} // namespace ko
