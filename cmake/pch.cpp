// The source of the shared precompiled header's own target: it builds nothing
// but the header.
