# The deepest chain of the driver's own stack frames from each entry point, from the .ci files that
# -fcallgraph-info=su writes beside each object (nodes with their -fstack-usage frame sizes, and the direct calls
# between them). An entry point is a function of the driver that none of its functions calls directly: the image's
# entry, each routine handed to the platform (callbacks, the worker thread), and nothing else if all is used.
# Calls through a pointer (the framework's and the class extension's tables) leave the driver's frames, so they
# add nothing here; the kernel's and the framework's own frames are not the driver's.
#
# Prints "BYTES ENTRY CHAIN" per entry point, CHAIN as "name (bytes) > ..."; a name may be a mangled symbol.
# Exits 2 naming the function when a frame has a size the compiler could not bound, 3 for recursion.
/^node: / {
  title = $0; sub(/^node: \{ title: "/, "", title); sub(/".*/, "", title)
  label = $0; sub(/.* label: "/, "", label); sub(/" .*$|" }$/, "", label)
  name = label; sub(/\\n.*/, "", name); sub(/\(.*/, "", name); n = split(name, words, " "); name = words[n]
  # A label the compiler could not spell (a variadic routine's): the symbol, demangled by the caller.
  if (name !~ /^[A-Za-z_{}:~][A-Za-z0-9_{}:~]*$/) { name = title; sub(/^.*:/, "", name) }
  if (match(label, /\\n[0-9]+ bytes \([a-z,]+\)/)) {
    usage = substr(label, RSTART + 2, RLENGTH - 2)
    split(usage, parts, " ")
    bytes[title] = parts[1] + 0
    kind = parts[3]; gsub(/[()]/, "", kind)
    if (kind != "static" && kind != "dynamic,bounded") { print "unbounded " name " " kind > "/dev/stderr"; unbounded = 1 }
    names[title] = name
  } else if (!(title in names)) {
    names[title] = name
  }
  next
}
/^edge: / {
  source = $0; sub(/^edge: \{ sourcename: "/, "", source); sub(/".*/, "", source)
  target = $0; sub(/.* targetname: "/, "", target); sub(/".*/, "", target)
  key = source SUBSEP target
  if (!(key in seen)) { seen[key] = 1; calls[source] = calls[source] " " target; called[target] = 1 }
}
function depth(node,    list, i, count, d, best, next_node) {
  if (node in memo) return memo[node]
  if (node in visiting) { print "recursion through " names[node] > "/dev/stderr"; recursive = 1; return 0 }
  visiting[node] = 1
  best = 0; next_node = ""
  count = split(calls[node], list, " ")
  for (i = 1; i <= count; i++) {
    if (!(list[i] in bytes)) continue
    d = depth(list[i])
    if (d > best) { best = d; next_node = list[i] }
  }
  delete visiting[node]
  memo[node] = bytes[node] + best
  deepest[node] = next_node
  return memo[node]
}
END {
  if (unbounded) exit 2
  for (node in bytes) {
    if (node in called) continue
    d = depth(node)
    chain = ""
    for (at = node; at != ""; at = deepest[at]) chain = chain (chain == "" ? "" : " > ") names[at] " (" bytes[at] ")"
    print d, names[node], chain
  }
  if (recursive) exit 3
}
