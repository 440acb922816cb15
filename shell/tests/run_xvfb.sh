#!/bin/sh
# Runs a command under a virtual X server on a free display. The web view's own sandbox needs
# namespaces that test containers (and root) often lack; only tests turn it off.
export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
export WEBKIT_DISABLE_COMPOSITING_MODE=1
export LIBGL_ALWAYS_SOFTWARE=1
export NO_AT_BRIDGE=1
# The file chooser keeps its settings in GSettings: in memory here, not in the user's.
export GSETTINGS_BACKEND=memory
# GTK and WebKit keep one-off allocations until exit.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
# -noreset: the server otherwise resets whenever its last client leaves, and a program that
# connects during the reset (the next probe, the test itself) is turned away.
exec xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" "$@"
