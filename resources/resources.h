#pragma once

// Registers the compiled-in resources (":/img/...", ":/qss/default", ":/translations/...").
// The resource collection lives in a static library, so nothing registers it
// by itself: call this once, after the application object exists and before
// the first picture or style sheet is loaded. Calling it again is harmless.
void InitResources();
