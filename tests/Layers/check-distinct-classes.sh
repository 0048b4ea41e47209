#!/usr/bin/env bash
# The service and the console name no class alike. Two classes under one global name break
# the one-definition rule in a program that links both libraries (the console's tests seed
# the service's database): the linker keeps one copy of each member the two share, so one
# class's objects run the other's destructor. A class both need under one name goes into a
# namespace of one of them (the console's is QVConsole).
#   check-distinct-classes.sh <source root> <service libraries> -- <console libraries>
# Fails on a class, struct, union or enum that app/Core and app/GUI both define at global
# scope, and on a global name whose members both sides' libraries define outright (their
# out-of-line functions, vtables and static data; inline members and templates are weak).
set -euo pipefail
root=$1
shift
service=()
while (($#)) && [[ "$1" != -- ]]; do
  service+=("$1")
  shift
done
(($#)) && shift
console=("$@")

# The global types a folder's C++ headers and units define, one name a line.
# shellcheck disable=SC2016 # the program is perl's, its variables perl's too
global_types() {
  find "$1" -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' \) -print0 | sort -z | xargs -0 perl -e '
    for my $file (@ARGV) {
      open(my $in, "<", $file) or die "$file: $!\n";
      my $text = do { local $/; <$in> };
      # Comments, literals (raw strings too) and preprocessor lines hold no definitions.
      $text =~ s{ //[^\n]* | /\*.*?\*/ | R"([^(\s]*)\(.*?\)\1" | "(?:\\.|[^"\\\n])*"
                | \x27(?:\\.|[^\x27\\\n])*\x27 | ^[ \t]*\#[^\n]*(?:\\\n[^\n]*)* }{ }gmsx;
      $text =~ s{__attribute__\s*\(\(.*?\)\)|alignas\s*\([^)]*\)|\[\[.*?\]\]}{ }gs;
      my ($depth, $statement) = (0, "");
      for my $token ($text =~ /([{};]|[^{};]+)/g) {
        if ($token eq "{") {
          # Only a definition outside every namespace, class and function is global.
          print "$1\n" if $depth == 0 && $statement =~
            /^\s*(?:template\s*<.*>\s*)?(?:class|struct|union|enum(?:\s+(?:class|struct))?)\s+(\w+)\b(?!\s*(?:<|::))/s;
          $depth++;
          $statement = "";
        } elsif ($token eq "}") {
          $depth-- if $depth > 0;
          $statement = "";
        } elsif ($token eq ";") {
          $statement = "";
        } else {
          $statement .= $token;
        }
      }
    }' | sort -u
}

# The global names whose members the libraries define outright (T, D, B, R), one a line.
defining_names() {
  nm -C --defined-only "$@" 2>/dev/null | awk '$2 ~ /^[TDBR]$/ { $1 = $2 = ""; print substr($0, 3) }' |
    sed -nE 's/^((construction )?vtable for |typeinfo (name )?for |VTT for )?([A-Za-z_][A-Za-z0-9_]*)(<[^:]*>)?::.*/\4/p' |
    grep -vE '^(std|__gnu_cxx|__cxxabiv1)$' | sort -u
}

status=0
clashes=$(comm -12 <(global_types "$root/app/Core") <(global_types "$root/app/GUI"))
if [[ -n "$clashes" ]]; then
  echo "Defined at global scope in both app/Core and app/GUI: ${clashes//$'\n'/ }"
  status=1
fi
if ((${#service[@]} && ${#console[@]})); then
  for library in "${service[@]}" "${console[@]}"; do
    [[ -f "$library" ]] || { echo "$library is missing"; exit 1; }
  done
  clashes=$(comm -12 <(defining_names "${service[@]}") <(defining_names "${console[@]}"))
  if [[ -n "$clashes" ]]; then
    echo "Members defined by both the service's and the console's libraries: ${clashes//$'\n'/ }"
    status=1
  fi
fi
if ((status == 0)); then
  echo "The service and the console name no class alike."
fi
exit "$status"
