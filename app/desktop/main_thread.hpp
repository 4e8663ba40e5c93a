// GTK and WebKit are called on the main thread only; other threads post
// their work there with g_main_context_invoke. Each function that touches a
// widget checks this first, so a call from elsewhere is caught where it is
// made instead of surfacing later as a corrupted widget or a lost signal.
//
//   gboolean show_on_main(gpointer) {
//     require_main_thread("show the window");
//     ...
//
// The main thread is the one that runs the default main context's loop (it
// owns the context while it runs), or the process's first thread, on which
// the shell sets up and tests drive the widgets between iterations.
#pragma once

namespace tarnelo::app::desktop {

bool on_main_thread();
// Logs the call and aborts when the caller is not on the main thread.
void require_main_thread(const char* call);

}  // namespace tarnelo::app::desktop
