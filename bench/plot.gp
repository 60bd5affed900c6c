# Latency against concurrency for the 2 KB chat request, from the data file written by
# bench/report.py. bench/run.sh calls it as:
#   gnuplot -e "datafile='latency.dat'; outfile='latency.png'; targets='direct nginx wardline wardline-quiet'" bench/plot.gp
# Data columns: concurrency, then p50 and p99 in ms for direct, nginx, wardline and wardline-quiet.
if (!exists("datafile")) datafile = 'latency.dat'
if (!exists("outfile")) outfile = 'latency.png'
if (!exists("targets")) targets = 'direct nginx wardline wardline-quiet'

p50_column(t) = t eq "direct" ? 2 : (t eq "nginx" ? 4 : (t eq "wardline" ? 6 : 8))
colour(t) = t eq "direct" ? "#1b9e77" : (t eq "nginx" ? "#d95f02" : (t eq "wardline" ? "#7570b3" : "#e7298a"))

set terminal pngcairo size 900,560 font ",11" noenhanced
set output outfile
set title "Non-streaming 2 KB chat request: latency against concurrency (wrk, HTTP/1.1)"
set xlabel "concurrent connections"
set ylabel "latency (ms)"
set logscale x 2
set logscale y 10
set xrange [0.8:80]
set xtics (1, 2, 4, 8, 16, 32, 64, 128, 256)
set grid xtics ytics mytics
set key top left box opaque
set datafile missing "NaN"

plot for [t in targets] datafile using 1:p50_column(t) with linespoints lw 2 pt 7 lc rgb colour(t) title t." p50", \
     for [t in targets] datafile using 1:(column(p50_column(t) + 1)) with linespoints lw 2 pt 6 dt 2 \
         lc rgb colour(t) title t." p99"
