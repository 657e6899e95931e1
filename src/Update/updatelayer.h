// The update layer: the program's update checks behind a small interface callable from C. Its settings
// live in the application's native settings store, in a group of their own, and can be read and written
// whether or not the layer has been started. Started, it checks the update feed when the user asks
// (showing its own window) and, when automatic checks are on, quietly at start when one is due and
// then as the interval comes round. It never installs anything: it names the newer version and where
// to download it.
#ifndef PLENWOOD_UPDATELAYER_H
#define PLENWOOD_UPDATELAYER_H

#include <stddef.h>
#include <time.h>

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

// When the feed was last read (seconds since 1970, UTC), or -1 when it never was.
time_t win_sparkle_get_last_check_time(void);

// Sets the feed's address (UTF-8 text, copied). Null or empty goes back to the address of the
// environment variable PLENWOOD_UPDATE_FEED_URL when set, else to the one built into the program.
void win_sparkle_set_appcast_url(const char* url);

// Names the maker, the program and its version (texts copied; null counts as empty). An empty program
// name or version leaves the application's name or the program's own version in use.
void win_sparkle_set_app_details(const wchar_t* company_name, const wchar_t* app_name,
                                 const wchar_t* app_version);

// Starts the layer: needs the Qt application object and its thread. Runs an automatic check when one
// is due. Calling it again while started does nothing.
void win_sparkle_init(void);

// Stops the layer: ends a running check and closes its window. It also runs by itself when the
// application object is destroyed, so that nothing of the layer outlives it; calling it when the
// layer is not started does nothing.
void win_sparkle_cleanup(void);

// Checks the feed now and shows the outcome in the layer's window; returns at once, the check runs on
// in the event loop. Does nothing but write a warning when the layer is not started.
void win_sparkle_check_update_with_ui(void);

#ifdef __cplusplus
}
#endif

#endif
