#pragma once
// The server mode's check of the Accessibility and Screen Recording grants at start-up.

namespace server {

// Reports the grants on standard output. For each missing one it opens the matching
// settings pane; a missing Screen Recording grant is also requested through the core
// library and explained in a dialog, and this returns only once the dialog is dismissed.
// Start-up goes on whatever the result.
void checkPermissions();

}  // namespace server
