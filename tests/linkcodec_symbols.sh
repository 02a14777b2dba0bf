#!/usr/bin/env bash
# The names linkcodec.o gives the board's C code, and the names it takes from it.
#   linkcodec_symbols.sh NM OBJECT
# Every name below is defined in the object (C linkage, so a C program reaches it). Of the
# gateway's own names the object takes only the default sink's two mailbox posts and the
# serial write; everything else it takes is the C library's (linkcodec_link, which links
# the object into a C program with stand-ins for those three alone, shows that). Nothing
# of the C++ library: no mangled name, no C++ runtime.
set -uo pipefail
nm=$1
object=$2

provides="Uart_frame_over at_cmd_CF at_cmd_CN at_cmd_DC at_cmd_DT at_cmd_ER at_cmd_ET
at_cmd_IT at_cmd_LS at_cmd_PW at_cmd_VT at_cmd_clock at_cmd_get_value at_cmd_log_readings
at_cmd_now_ms at_cmd_set_sink at_command_dispatch at_command_dispatch_at at_command_process
at_line_classify
convert_string_2_hex8 convert_string_2_hex16 convert_string_2_hex32 m_dev uartCmd
vesk_connect_dev vesk_disconnect_dev vesk_enable_ET_dev vesk_enable_IT_dev
vesk_enable_RESET_Module vesk_enable_sample_dev vesk_period_supported"
takes="Vesk_data_post Vesk_ble_evt_post prvbMBPortSerialWrite"

defined=$("$nm" -g --defined-only "$object" | awk '{ print $NF }') || exit 1
undefined=$("$nm" -u "$object" | awk '{ print $NF }') || exit 1
rc=0
for name in $provides; do
  grep -qx "$name" <<<"$defined" || { echo "linkcodec.o does not define $name"; rc=1; }
done
for name in $undefined; do
  case " $(echo $takes) " in *" $name "*) continue ;; esac
  case "$name" in
    _Z*|__cxa_*|__gxx_*|_Unwind_*) echo "linkcodec.o takes $name from the C++ library"; rc=1 ;;
    vesk_*|Vesk_*|at_*|xMB*|vMB*|prv*|m_*|link_*|stats_*|Mqtt*|mqtt*|outbox*|buffer_queue*)
      echo "linkcodec.o takes $name from its host"; rc=1 ;;
  esac
done
[ "$rc" -eq 0 ] && echo "linkcodec.o: every name it gives, and of the host's only: $takes"
exit "$rc"
