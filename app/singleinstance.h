#pragma once

class QCoreApplication;

// The installer's single-instance guard. Under the system semaphore
// "hollyvane.singleton.lock" (initial count 1, opened or created) it creates the 1-byte shared
// memory "hollyvane.singleton", parented to `app`, so the segment marks a running installer
// until the application object is destroyed. The semaphore is released before this returns,
// whatever the outcome.
//
// Returns true when this process now holds the key, false when another installer does or the
// segment could not be created for any other reason.
//
// On Unix a System V segment survives a process that crashed; a segment that nobody is
// attached to any more is therefore removed and created anew, while one held by a live
// installer still refuses the start.
bool ClaimSingleInstance(QCoreApplication *app);
