// The real window against the box simulator: HTTP-mode flash end to end.
