// YARA rules of the main job's demo (scripts/main.sh): the scan task finds
// the marker in one of the demo's downloads.
rule demo_dropper_marker {
  meta:
    code = 7
  strings:
    $m = "qel-demo-dropper-marker"
  condition:
    $m
}
