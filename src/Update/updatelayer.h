// The update layer: the settings half of the update checker's library interface, callable from C.
// Its settings live in the application's native settings store, in a group of their own, and can be
// read and written whether or not the layer has been started.
#ifndef PLENWOOD_UPDATELAYER_H
#define PLENWOOD_UPDATELAYER_H

#ifdef __cplusplus
extern "C" {
#endif

// Turns automatic checks on (any non-zero state) or off; the choice is kept in the settings store.
void win_sparkle_set_automatic_check_for_updates(int state);

// 1 when automatic checks are on, 0 when off or never set.
int win_sparkle_get_automatic_check_for_updates(void);

// Keeps the time between automatic checks, in seconds; less than an hour is raised to an hour.
void win_sparkle_set_update_check_interval(int interval);

// The time between automatic checks in seconds as stored; a day when unset or unreadable.
int win_sparkle_get_update_check_interval(void);

#ifdef __cplusplus
}
#endif

#endif
