# The C examples (examples/<name>.c); the install check builds the same list
# against an installed tree.
set(QN_EXAMPLES admin client demo server_host)
