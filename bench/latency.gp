# Latency of every reading over a full-speed run, gateway beside the bare publisher.
#   bench/gateway_bench -s line --series /tmp/series
#   gnuplot -e "series='/tmp/series'; out='bench/latency.png'" bench/latency.gp
if (!exists("series")) series = "series.txt"
if (!exists("out")) out = "bench/latency.png"
set terminal pngcairo size 1000,520 font ",10"
set output out
set title "Write on the serial line to the subscriber, motion lines at the line's full speed"
set xlabel "time into the run (s)"
set ylabel "latency (ms)"
set logscale y
set yrange [0.05:*]
set grid ytics
set key top right
plot series.".floor" using 1:2 with points pt 7 ps 0.25 lc rgb "#999999" title "bare publisher (floor)", \
     series using 1:2 with points pt 7 ps 0.25 lc rgb "#c0392b" title "gateway"
