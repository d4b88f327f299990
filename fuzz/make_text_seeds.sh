#!/bin/bash
# Seeds for the text fuzzers, one folder each, from what the program really
# reads: the download server's manifest and release list (for a small
# installer image made here, with its real digest and size), the drive
# listing script's output as Windows PowerShell prints it, PowerShell's
# standard error (plain and CLIXML), and the page's calls as the page makes
# them. The installer image itself (DIR/installer.iso) is what the bridge
# fuzzer's fakes download and choose.
set -euo pipefail
out=${1:?usage: make_text_seeds.sh DIR}
rm -rf "$out/release" "$out/drives" "$out/clixml" "$out/bridge"
mkdir -p "$out/release" "$out/drives" "$out/clixml" "$out/bridge"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A small installer image.
t=$work/tree
mkdir -p "$t/live" "$t/EFI/boot" "$t/boot/grub" "$t/.disk"
echo squash >"$t/live/filesystem.squashfs"
echo efi >"$t/EFI/boot/bootx64.efi"
echo 'menuentry {}' >"$t/boot/grub/grub.cfg"
printf 'BIOS\x55\xaa' >"$t/boot/grub/wren-bios.img"
echo 'Wren Local 2.1 - Release amd64 20260301' >"$t/.disk/info"
echo 2.1 >"$t/wren-version.txt"
xorriso -as mkisofs -quiet -R -J -o "$out/installer.iso" "$t" 2>/dev/null
sum=$(sha256sum "$out/installer.iso" | cut -d' ' -f1)
size=$(stat -c %s "$out/installer.iso")
url=https://downloads.wrenlocal.com/installer/2.1/wren-local-live.iso

# The manifest and the list, as the server sends them, and the variants
# the server may send: keys in other case, an upper-case digest with blanks,
# unknown keys, nulls, an entry without an address, a size as a string.
r=$out/release
entry() { printf '{"version":"%s","url":"%s","sha256":"%s","size":%s,"date":"%s"}' "$1" "$url" "$2" "$3" "$4"; }
entry 2.1 "$sum" "$size" 2026-03-01 >"$r/latest.json"
printf '{\n  "version": "2.1",\n  "url": "%s",\n  "sha256": "%s",\n  "size": %s\n}\n' "$url" "$sum" "$size" >"$r/latest-pretty.json"
printf '{"Version":"2.1","URL":"%s","SHA256":"  %s\\t","Size":%s,"checksum":"x","Date":null}' \
  "$url" "${sum^^}" "$size" >"$r/latest-upper.json"
printf '{"releases":[%s,%s,%s]}' "$(entry 2.1 "$sum" "$size" 2026-03-01)" \
  "$(entry 2.0 "$(printf '%064d' 0)" 7000000000 2025-11-20)" "$(entry 1.9 "${sum:0:63}" 1 '')" >"$r/releases.json"
printf '{"releases":[{"version":"2.1","sha256":"%s","size":%s},%s],"note":[1,2.5,true,null]}' \
  "$sum" "$size" "$(entry 2.0 "$sum" "$size" 2025-11-20)" >"$r/releases-no-url.json"
printf '{"releases":[{"version":"2.1","url":"%s","sha256":"%s","size":"%s"}]}' "$url" "$sum" "$size" >"$r/size-text.json"
printf '{"releases":[]} trailing' >"$r/empty-list.json"
printf '[%s]' "$(entry 2.1 "$sum" "$size" 2026-03-01)" >"$r/array.json"
printf '{"version":"2.1\\u00e9\\ud83d\\ude00","url":"https://","sha256":"%s","size":9223372036854775807}' "$sum" \
  >"$r/edges.json"

# The drive listing: ConvertTo-Json -Compress of the listing script, with a
# byte-order mark and CR LF as a UTF-8 console may write them.
d=$out/drives
printf '\xef\xbb\xbf[{"number":1,"name":"  SanDisk Cruzer Blade ","size":15502147584,"bus":"USB","serial":"4C530001230512113344","sector":512,"volumes":[{"label":"WRENBOOT","fs":"FAT32","mount":"E:\\\\","size":1073741824},{"label":"WREN","fs":"exFAT","mount":"","size":14427357184}]}]\r\n' \
  >"$d/one-stick.json"
printf '[]\r\n' >"$d/none.json"
printf '%s' '[{"number":10,"name":"Generic Flash Disk","size":30752636928,"bus":"USB","serial":"","sector":512,"volumes":[]},{"number":0,"name":"Samsung SSD 970","size":500107862016,"bus":"NVMe","serial":"S4EW","sector":512,"volumes":[]},{"number":3,"name":"Msft Virtual Disk","size":17179869184,"bus":"File Backed Virtual","serial":"","sector":512,"volumes":[{"label":"","fs":"","mount":"","size":17178820608}]},{"number":2,"name":"Card Reader","bus":"USB","extra":{"a":1}}]' \
  >"$d/several.json"
printf '%s' '[{"number":4,"name":"WD Elements 25A2","size":2000365289472,"bus":"USB","serial":"WX12","sector":4096,"volumes":[{"label":"wrenboot","fs":"FAT32","mount":"F:\\","size":1073741824},{"label":"Wren","fs":"exFAT","mount":"G:\\","size":1999290499072}]},{"number":5,"name":"Ｓｔｉｃｋ","size":13999999999,"bus":"usb","serial":null,"sector":0,"volumes":null}]' \
  >"$d/large-and-small.json"

# PowerShell's standard error: plain text, and CLIXML as Windows PowerShell
# writes it with -EncodedCommand and a redirected standard error.
c=$out/clixml
printf 'Get-Disk : No MSFT_Disk objects found\r\nAt line:3 char:1\r\n+ Get-Disk\r\n' >"$c/plain.txt"
printf '%s' '#< CLIXML
<Objs Version="1.1.0.1" xmlns="http://schemas.microsoft.com/powershell/2004/04"><Obj S="progress" RefId="0"><TN RefId="0"><T>System.Management.Automation.PSCustomObject</T><T>System.Object</T></TN><MS><I64 N="SourceId">1</I64><PR N="Record"><AV>Preparing modules for first use.</AV><AI>0</AI><Nil /><PI>-1</PI><PC>-1</PC><T>Completed</T><SR>-1</SR><SD> </SD></PR></MS></Obj><S S="Error">Set-Partition : Access &lt;denied&gt; to &quot;E:&quot;_x000D__x000A_</S><S S="Error">At line:4 char:1_x000D__x000A_</S><S S="Error">+ Set-Partition -DiskNumber 3 -PartitionNumber 1 -NewDriveLetter E_x000D__x000A_</S><S S="Error">    + CategoryInfo          : PermissionDenied: (StorageWMI:ROOT/Microsoft/...MSFT_Partition) [Set-Partition], CimException_x000D__x000A_</S></Objs>' \
  | sed 's/$/\r/' >"$c/error-record.xml"
printf '\xef\xbb\xbf#< CLIXML\r\n<Objs><S S="Error">Jos_x00E9_ &amp; &#233;&#x1F600; _x005F_x_xD83D__xDE00_</S><S S="Output">no</S></Objs>' \
  >"$c/escapes.xml"

# The page's calls, in the order the page makes them.
b=$out/bridge
drive='{"id":"1","device":"\\\\.\\PhysicalDrive1","name":"SanDisk Cruzer Blade","size":15502147584,"bus":"USB","serial":"4C530001230512113344","removable":true,"sectorSize":512,"volumes":[{"label":"WRENBOOT","fs":"FAT32","mount":"E:\\","size":1073741824},{"label":"WREN","fs":"exFAT","mount":"","size":14427357184}],"wrenStick":true,"eligible":true,"reason":""}'
printf 'Info []\nReleases []\nDownload ["2.1"]\nDrives [false]\nConfirmErase [%s]\nSteps []\nPrepare [%s,"fresh"]\n' \
  "$drive" "$drive" >"$b/download-and-prepare.txt"
printf 'Release []\nChooseISO []\nDrives [true]\nPrepare [%s,"update"]\nCancel []\nOpenGuide []\n' "$drive" \
  >"$b/choose-and-update.txt"
printf '#Stick \xff\xfe\nReleases []\nDownload ["Stick \\u00ff"]\nDrives [true]\n!\nRelease []\nDrives [false]\n' \
  >"$b/odd-texts.txt"
printf 'Info [1]\nDownload [5]\nConfirmErase [{"size":"big"}]\nPrepare [{"volumes":{}},"fresh"]\nNope []\nInfo {\n' \
  >"$b/bad-calls.txt"
ls "$out"/*
