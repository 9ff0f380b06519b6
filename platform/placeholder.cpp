// Keeps the OS layer library non-empty while it has no sources of its own.
