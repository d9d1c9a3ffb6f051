#!/bin/sh
# Brings real PDFs that no one here made into a cache directory, from
# Debian's documentation packages, for bench/pdf_engine_quality.py --corpus.
# Nothing is committed: the cache lives outside the repository.
#
# usage: scripts/fetch_pdf_corpus.sh [CACHE_DIR]   (default ~/.cache/kestrin-pdf-corpus)
# Writes CACHE_DIR/corpus.tsv: file, pages to run, producer and what it exercises.
# The documents span the producers of Debian's documentation (pdfTeX, XeTeX
# and LuaTeX through xdvipdfmx, dvipdfm, dvips with Ghostscript or Distiller,
# groff with Ghostscript, htmldoc, Quartz, cairo) and their fonts.
set -eu

cache=${1:-$HOME/.cache/kestrin-pdf-corpus}
mkdir -p "$cache"
cd "$cache"

# package | path inside it (a .gz is unpacked beside it) | pages | producer: what it exercises
list='
texlive-fonts-recommended-doc|usr/share/doc/texlive-doc/fonts/txfonts/txfontsdoc.pdf|1-6|dvips + Acrobat Distiller 4: Times text beside the tx maths faces, formulas, tables
texlive-fonts-recommended-doc|usr/share/doc/texlive-doc/fonts/wasy/wasydoc.pdf|1-7|pdfTeX: Computer Modern, a Type 3 font, symbol tables
texlive-fonts-recommended-doc|usr/share/doc/texlive-doc/latex/mathpazo/pazotest.pdf|1-3|pdfTeX: Palatino text beside PazoMath faces, formulas
texlive-fonts-recommended-doc|usr/share/doc/texlive-doc/fonts/marvosym/marvosym-doc.pdf|1-4|pdfTeX: TeX Gyre Heros text faces, symbol tables
gnuplot-doc|usr/share/doc/gnuplot/gnuplot.pdf|1-10|pdfTeX: Type 3 marks, contents in link colour, tables
asymptote-doc|usr/share/doc/asymptote/CAD.pdf|1-5|pdfTeX: Type 3 bitmap bullets, code, lists
asymptote-doc|usr/share/doc/asymptote/asymptote.pdf|5-12|pdfTeX: TeX symbol-face bullets, code, figures
r-doc-pdf|usr/share/R/doc/manual/R-intro.pdf|2-12|pdfTeX (Texinfo): contents with short leaders, lists, code
r-doc-pdf|usr/share/R/doc/manual/R-data.pdf|1-8|pdfTeX (Texinfo): prose, tables, footnotes
texlive-science-doc|usr/share/doc/texlive-doc/latex/algorithmicx/algorithmicx.pdf|5-9|dvipdfm 0.13: Computer Modern Type 1, algorithmic pseudocode
texlive-science-doc|usr/share/doc/texlive-doc/latex/algorithm2e/algorithm2e.pdf|4-8|pdfTeX: algorithm2e pseudocode in ruled boxes, option lists
texlive-science-doc|usr/share/doc/texlive-doc/latex/algorithms/algorithms.pdf|3-7|pdfTeX: algorithmic pseudocode, code
texlive-science-doc|usr/share/doc/texlive-doc/latex/algpseudocodex/algpseudocodex.pdf|1-4|pdfTeX: sans-serif CM faces, numbered pseudocode
texlive-science-doc|usr/share/doc/texlive-doc/latex/siunitx/siunitx.pdf|4-8|pdfTeX: Latin Modern, tables of numbers and units, code
texlive-latex-recommended-doc|usr/share/doc/texlive-doc/latex/booktabs/booktabs.pdf|2-6|pdfTeX: ruled tables, code
pspp|usr/share/doc/pspp/pspp.pdf|30-34|pdfTeX (Texinfo): tables, syntax blocks
texlive-latex-recommended-doc|usr/share/doc/texlive-doc/latex/beamer/beamerexample-conference-talk.pdf|6-12|pdfTeX: beamer slides, navigation bars, blocks
texlive-latex-recommended-doc|usr/share/doc/texlive-doc/latex/seminar/semsamp1.pdf|1-2|Ghostscript 9.54 (dvips): seminar slides in frames
texlive-latex-recommended-doc|usr/share/doc/texlive-doc/latex/unicode-math/unicode-math.pdf|3-7|xdvipdfmx: TeX Gyre Pagella and Pagella Math OpenType, Inconsolata code
texlive-latex-recommended-doc|usr/share/doc/texlive-doc/latex/unicode-math/unimath-symbols.pdf|1-3|xdvipdfmx: Latin Modern Math and STIX Two Math symbol tables
texlive-latex-recommended-doc|usr/share/doc/texlive-doc/latex/fontspec/fontspec.pdf|3-7|xdvipdfmx: OpenType text faces (Aldus, Palatino Sans), LM Mono code, tables
texlive-latex-recommended-doc|usr/share/doc/texlive-doc/xelatex/mathspec/mathspec.pdf|2-5|XeTeX 0.99992: OpenType text and maths letters
texlive-xetex|usr/share/doc/texlive-doc/xetex/xesearch/xesearch.pdf|2-5|XeTeX 0.99999: OpenType text, code
texlive-luatex|usr/share/doc/texlive-doc/luatex/luaotfload/luaotfload-latex.pdf|2-6|LuaTeX: Linux Libertine OpenType, Iwona headings, code, tables
texlive-luatex|usr/share/doc/texlive-doc/optex/base/optex-doc.pdf|5-9|LuaTeX (OpTeX): Latin Modern Roman and Latin Modern Math OpenType
debian-reference-en|usr/share/debian-reference/debian-reference.en.pdf|25-30|dblatex + xdvipdfmx: Liberation TrueType, tables, shell sessions
maint-guide|usr/share/doc/maint-guide/maint-guide.en.pdf|8-12|dblatex + xdvipdfmx: Liberation TrueType, code, notes
texlive-latex-recommended-doc|usr/share/doc/texlive-doc/latex/footnotehyper/footnotehyper.pdf|1-3|dvipdfmx: Type 1 text, footnotes, code
developers-reference|usr/share/developers-reference/developers-reference.pdf|10-14|pdfTeX (Sphinx): notes, literal blocks, lists
octave-doc|usr/share/doc/octave/octave.pdf|39-43|pdfTeX (Texinfo): code examples, function definitions
texlive-metapost-doc|usr/share/doc/texlive-doc/metapost/base/mpgraph.pdf|2-5|pdfTeX: MetaPost plots with axis labels
graphviz-doc|usr/share/doc/graphviz/pdf/dotguide.pdf.gz|3-7|pdfTeX: graph drawings with node labels, code
ghostscript-doc|usr/share/doc/ghostscript/GS9_Color_Management.pdf|4-8|MiKTeX pdfTeX: figures with images, flow charts
graphviz-doc|usr/share/doc/graphviz/pdf/dot.1.pdf.gz|1-4|groff 1.22 + Ghostscript 10: a manual page, Times and Courier
texlive-metapost-doc|usr/share/doc/texlive-doc/metapost/base/grdemo-doc.pdf|1-2|groff 1.19 + AFPL Ghostscript 8.53: manual with a plot
xfig-doc|usr/share/doc/xfig/xfig-howto.pdf|1-4|Ghostscript 9.27: a how-to with screenshots
texlive-latex-recommended-doc|usr/share/doc/texlive-doc/latex/lineno/lineno.pdf|3-6|dvips + Ghostscript 9.50: line numbers in the margin
texlive-latex-recommended-doc|usr/share/doc/texlive-doc/latex/float/float.pdf|2-5|dvips + Acrobat Distiller 7: Type 1 text, code
xfig-doc|usr/share/doc/xfig/xfig_ref_en.pdf|5-9|htmldoc 1.9: HTML pages set as PDF, base-14 faces
texlive-plain-generic|usr/share/doc/texlive-doc/plain/transparent-io/Transparent-IO-doc.pdf|1-3|macOS Quartz PDFContext: plain TeX text
texlive-latex-recommended-doc|usr/share/doc/texlive-doc/latex/beamer/beamerlogo.pdf|1-1|cairo 1.8: a drawing with no text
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
  case $path in
    *.gz)
      # Some packages ship their PDFs compressed.
      if [ -f "$dir/$path" ] && [ ! -f "$dir/${path%.gz}" ]; then
        gzip -dc "$dir/$path" > "$dir/${path%.gz}.tmp" && mv "$dir/${path%.gz}.tmp" "$dir/${path%.gz}"
      fi
      path=${path%.gz} ;;
  esac
  if [ -f "$dir/$path" ]; then
    printf '%s\t%s\t%s\n' "$cache/$dir/$path" "$pages" "$what" >> corpus.tsv
  else
    echo "missing in $package: $path" >&2
  fi
done
cat corpus.tsv
