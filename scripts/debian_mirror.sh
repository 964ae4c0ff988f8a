# Sourced by the scripts that make Debian roots with debootstrap.
# debian_mirror: the Debian package registry this machine already uses, from
# apt's own configuration: the URI of the first "deb" source of this machine's
# release (the same registry serves the other releases too).
debian_mirror() {
  codename="$(. /etc/os-release && echo "${VERSION_CODENAME-}")"
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    case "$f" in
      *.sources)
        awk -v suite="$codename" '
          /^[ \t]*$/ { if (types ~ /(^| )deb( |$)/ && suites ~ "(^| )" suite "( |$)" && uris != "") { print uris; exit }
                       types = suites = uris = ""; next }
          /^Types:/ { sub(/^Types:[ \t]*/, ""); types = $0 }
          /^Suites:/ { sub(/^Suites:[ \t]*/, ""); suites = $0 }
          /^URIs:/ { sub(/^URIs:[ \t]*/, ""); uris = $1 }
          END { if (types ~ /(^| )deb( |$)/ && suites ~ "(^| )" suite "( |$)" && uris != "") print uris }' "$f"
        ;;
      *)
        awk -v suite="$codename" '$1 == "deb" { i = 2; if ($2 ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
                                                if ($(i + 1) == suite) { print $i; exit } }' "$f"
        ;;
    esac
  done | head -n 1
}
