#!/usr/bin/wish
# A Tk window that records the characters its key presses type, as Tk programs read them (Tk cannot
# answer _NET_WM_PING; its threaded Tcl waits for events on a notifier thread of its own).
#
#   wish tk_recorder.tcl SECONDS
#
# Maps the window, gives it the input focus, prints {"ready": true};
# reads the number of characters to wait for from a line of stdin (which may come while it records) and
# prints {"text": "…"} once that many arrived, or when SECONDS have passed.

fconfigure stdout -encoding utf-8
set typed ""
set wanted -1

proc finish {} {
  global typed
  puts [format {{"text": "%s"}} [string map {\\ \\\\ \" \\\"} $typed]]
  flush stdout
  exit 0
}

proc check {} {
  global typed wanted
  if {$wanted >= 0 && [string length $typed] >= $wanted} finish
}

proc count_line {} {
  global wanted
  if {[gets stdin line] >= 0} {
    set wanted [string trim $line]
    check
  } elseif {[eof stdin]} {
    fileevent stdin readable {}
  }
}

wm title . "key recorder"
wm geometry . 300x200+0+0
bind . <KeyPress> {
  if {"%A" ne "" && "%A" ne "{}"} {
    append typed %A
    check
  }
}
focus -force .
update
puts {{"ready": true}}
flush stdout
fconfigure stdin -blocking 0 -encoding utf-8
fileevent stdin readable count_line
after [expr {[lindex $argv 0] * 1000}] finish
