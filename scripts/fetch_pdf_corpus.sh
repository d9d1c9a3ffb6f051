#!/bin/sh
# Brings real PDFs that no one here made into a cache directory, from
# Debian's documentation packages, for bench/pdf_engine_quality.py --corpus.
# Nothing is committed: the cache lives outside the repository.
#
# usage: scripts/fetch_pdf_corpus.sh [CACHE_DIR]   (default ~/.cache/kestrin-pdf-corpus)
# Writes CACHE_DIR/corpus.tsv: file, pages to run, what it exercises.
set -eu

cache=${1:-$HOME/.cache/kestrin-pdf-corpus}
mkdir -p "$cache"
cd "$cache"

# package | path inside it | pages | what it exercises
list='
texlive-fonts-recommended-doc|usr/share/doc/texlive-doc/fonts/txfonts/txfontsdoc.pdf|1-6|Times text beside the tx maths faces, formulas, tables
texlive-fonts-recommended-doc|usr/share/doc/texlive-doc/fonts/wasy/wasydoc.pdf|1-7|Computer Modern, a Type 3 font, symbol tables
texlive-fonts-recommended-doc|usr/share/doc/texlive-doc/latex/mathpazo/pazotest.pdf|1-3|Palatino text beside PazoMath faces, formulas
texlive-fonts-recommended-doc|usr/share/doc/texlive-doc/fonts/marvosym/marvosym-doc.pdf|1-4|TeX Gyre Heros text faces, symbol tables
gnuplot-doc|usr/share/doc/gnuplot/gnuplot.pdf|1-10|Type 3 marks, contents in link colour, tables
asymptote-doc|usr/share/doc/asymptote/CAD.pdf|1-5|Type 3 bitmap bullets, code, lists
asymptote-doc|usr/share/doc/asymptote/asymptote.pdf|5-12|TeX symbol-face bullets, code, figures
r-doc-pdf|usr/share/R/doc/manual/R-intro.pdf|2-12|Texinfo contents with short leaders, lists, code
r-doc-pdf|usr/share/R/doc/manual/R-data.pdf|1-8|Texinfo prose, tables, footnotes
'

: > corpus.tsv
echo "$list" | while IFS='|' read -r package path pages what; do
  [ -n "$package" ] || continue
  dir="ex-$package"
  if [ ! -d "$dir" ]; then
    deb=$(ls "${package}"_*.deb 2>/dev/null | head -n 1 || true)
    if [ -z "$deb" ]; then
      apt-get download "$package" >/dev/null
      deb=$(ls "${package}"_*.deb | head -n 1)
    fi
    dpkg-deb -x "$deb" "$dir"
  fi
  if [ -f "$dir/$path" ]; then
    printf '%s\t%s\t%s\n' "$cache/$dir/$path" "$pages" "$what" >> corpus.tsv
  else
    echo "missing in $package: $path" >&2
  fi
done
cat corpus.tsv
