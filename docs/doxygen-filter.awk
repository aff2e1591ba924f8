# Doxygen input filter for the public headers.  The headers are commented
# with plain // lines; this turns them into documentation comments without
# changing a line's number:
#   - the block after the include guard documents the file (the blank line
#     that ends it becomes "/// @file");
#   - a block directly above a declaration documents that declaration;
#   - "// text" after a member, a constant or an enumerator on its line
#     documents that entry;
# a block followed by a blank line, a preprocessor line or a closing brace
# stays a plain comment (a section heading).  Comments already written for
# Doxygen (///, //!, ///<) pass unchanged.
function emit_block(kind,   i, line) {
  for (i = 1; i <= n; i++) {
    line = block[i]
    # Lines already written for Doxygen (///, //!) stay as they are.
    if (kind != "plain" && line !~ /^[ \t]*\/\/[\/!]/) sub(/\/\//, "///", line)
    print line
  }
  n = 0
}
/^[ \t]*\/\// { block[++n] = $0; next }
{
  if (n > 0) {
    if (!file_done && guard_seen && $0 ~ /^[ \t]*$/) {
      # The blank line that ends the block names it the file's own.
      emit_block("file"); file_done = 1; print "/// @file"; next
    }
    else if ($0 ~ /^[ \t]*$/ || $0 ~ /^[ \t]*#/ || $0 ~ /^[ \t]*}/) emit_block("plain")
    else emit_block("doc")
  }
  if ($0 ~ /^#define /) guard_seen = 1
  line = $0
  if (line !~ /^[ \t]*#/) {
    at = index(line, "//")
    if (at > 0) {
      code = substr(line, 1, at - 1)
      rest = substr(line, at + 2)
      if (code !~ /"/ && code ~ /[;,][ \t]*$/ && rest !~ /^[\/!]/) line = code "///<" rest
    }
  }
  print line
}
END { emit_block("plain") }
