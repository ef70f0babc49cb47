/* Between the events and the dispatcher's wait, inside the platform layer:
 * the wait keeps the descriptors of the events it waits for in its epoll
 * set from wait to wait, so an event must leave the set before its
 * descriptor is closed (the number may come back as another descriptor). */
#ifndef ZQ_OSWAIT_INTERNAL_H
#define ZQ_OSWAIT_INTERNAL_H

/* Takes the event descriptor fd out of the wait's set, if it is there. Any
 * thread. */
void zqOsWaitForgetEvent(int fd);

#endif
