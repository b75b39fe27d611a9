<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ja_JP" sourcelanguage="en_US">
<context>
    <name>Dialog</name>
    <message>
        <source>&lt;a href=&quot;dummy&quot;&gt;Homepage&lt;/a&gt;</source>
        <translation>&lt;a href=&quot;dummy&quot;&gt;ホームページ&lt;/a&gt;</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>閉じる</translation>
    </message>
    <message>
        <source>Product Information</source>
        <translation>製品情報</translation>
    </message>
    <message>
        <source>ProductCopyright</source>
        <translation>ProductCopyright</translation>
    </message>
    <message>
        <source>This program uses &lt;a href=&quot;https://www.qt.io/&quot;&gt;Qt&lt;/a&gt; under LGPL license.</source>
        <translation>このプログラムはLGPLライセンスの下に&lt;a href=&quot;https://www.qt.io/&quot;&gt;Qt&lt;/a&gt;を使用します。</translation>
    </message>
    <message>
        <source>Version X.X.X.X</source>
        <translation>バージョン&#x3000;XXXX</translation>
    </message>
    <message>
        <source>XXXXXXXXXX</source>
        <translation>XXXXXXXXXX</translation>
    </message>
</context>
<context>
    <name>FormProductInfo</name>
    <message>
        <source>Product Information</source>
        <translation>製品情報</translation>
    </message>
    <message>
        <source>Version %1</source>
        <translation>バージョン %1</translation>
    </message>
</context>
<context>
    <name>LogView</name>
    <message>
        <source>Copy(&amp;C)</source>
        <translation>コピー(&amp;C)</translation>
    </message>
    <message>
        <source>Cut(&amp;T)</source>
        <translation>切り取り(&amp;T)</translation>
    </message>
    <message>
        <source>Delete(&amp;D)</source>
        <translation>削除(&amp;D)</translation>
    </message>
    <message>
        <source>Find(&amp;F)</source>
        <translation>検索(&amp;F)</translation>
    </message>
    <message>
        <source>New lines below: click or press Ctrl+End to follow</source>
        <translation>下に新しい行があります: クリックするか Ctrl+End で追従します</translation>
    </message>
    <message>
        <source>Paste(&amp;P)</source>
        <translation>貼り付け(&amp;P)</translation>
    </message>
    <message>
        <source>Select All(&amp;A)</source>
        <translation>すべて選択(&amp;A)</translation>
    </message>
</context>
<context>
    <name>Morvek</name>
    <message>
        <source>Annotated text (*.txt)</source>
        <translation>注釈付きテキスト (*.txt)</translation>
    </message>
    <message>
        <source>CSV files (*.csv)</source>
        <translation>CSV ファイル (*.csv)</translation>
    </message>
    <message>
        <source>pcap files (*.pcap)</source>
        <translation>pcap ファイル (*.pcap)</translation>
    </message>
    <message>
        <source>View(&amp;V)</source>
        <translation>表示(&amp;V)</translation>
    </message>
    <message>
        <source>Annotations</source>
        <translation>注釈</translation>
    </message>
    <message>
        <source>Statistics</source>
        <translation>統計</translation>
    </message>
    <message>
        <source>Waveform</source>
        <translation>波形</translation>
    </message>
    <message>
        <source>Trigger</source>
        <translation>トリガー</translation>
    </message>
    <message>
        <source>Record raw samples to...</source>
        <translation>生サンプルをファイルに記録...</translation>
    </message>
    <message>
        <source>Raw samples (*.raw)</source>
        <translation>生サンプル (*.raw)</translation>
    </message>
    <message>
        <source>Record to file...</source>
        <translation>ファイルに記録...</translation>
    </message>
    <message>
        <source>Saving the log...</source>
        <translation>ログを保存しています...</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>キャンセル</translation>
    </message>
    <message>
        <source>Canceled...</source>
        <translation>中断中...</translation>
    </message>
    <message>
        <source>Cannot open file for reading: %1</source>
        <translation>ファイルを読み込み専用で開くことが出来ません。: %1</translation>
    </message>
    <message>
        <source>Cannot open file for writing: %1</source>
        <translation>ファイルを書き込み専用で開くことが出来ません。: %1</translation>
    </message>
    <message>
        <source>Devices</source>
        <translation>デバイス</translation>
    </message>
    <message>
        <source>Rate</source>
        <translation>サンプルレート</translation>
    </message>
    <message>
        <source>Samples a second. Rates above 923 kS/s load the probe&apos;s second firmware and need a high-speed USB port.</source>
        <translation>1 秒あたりのサンプル数。923 kS/s を超えるレートではプローブの 2 番目のファームウェアを読み込み、ハイスピード USB ポートが必要です。</translation>
    </message>
    <message>
        <source>Error</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>File Open Error</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Log File Changed</source>
        <translation>ログファイルが変更されました</translation>
    </message>
    <message>
        <source>%1 changed on disk while its log was shown. Its text is no longer read: its lines show a note instead. What was captured or typed after it is kept. Open the file again to see it.</source>
        <translation>%1 は表示中にディスク上で変更されました。このファイルのテキストはもう読み込まれず、その行には代わりに注記が表示されます。その後にキャプチャまたは入力した内容は保持されます。内容を見るにはファイルをもう一度開いてください。</translation>
    </message>
    <message>
        <source>No Device Found.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>OK.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Please Wait...</source>
        <translation>お待ちください...</translation>
    </message>
    <message>
        <source>Ready.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Running...</source>
        <translation>動作中...</translation>
    </message>
    <message>
        <source>Start</source>
        <translation>スタート</translation>
    </message>
    <message>
        <source>txt files (*.txt)</source>
        <translation>テキストファイル (*.txt)</translation>
    </message>
    <message>
        <source>Not a regular file</source>
        <translation>通常のファイルではありません</translation>
    </message>
    <message>
        <source>Refused to follow a symbolic link that another user owns in a shared folder</source>
        <translation>共有フォルダー内の他のユーザーが所有するシンボリックリンクはたどりません</translation>
    </message>
    <message>
        <source>No copy of the old content could be kept: %1</source>
        <translation>元の内容の控えを作れません: %1</translation>
    </message>
    <message>
        <source>the old content could not be put back: %1</source>
        <translation>元の内容を戻せませんでした: %1</translation>
    </message>
    <message>
        <source>Quit(&amp;Q)</source>
        <translation>終了(&amp;Q)</translation>
    </message>
    <message>
        <source>No probe is attached.

Plug a probe in: it shows up under Devices.

If Start then reports &quot;Permission denied&quot;, the udev rule that lets you open the probe is missing. The morvek package installs it (sudo apt install ./morvek_*.deb); from a build folder:
    sudo cmake --install &lt;build folder&gt;
    sudo udevadm control --reload-rules &amp;&amp; sudo udevadm trigger
Then plug the probe in again.

No probe at hand? Try morvek-demo: this window with an emulated probe and generated traffic.</source>
        <translation>プローブが接続されていません。

プローブを接続すると「デバイス」に表示されます。

スタートで「Permission denied」と表示される場合は、プローブを開くための udev ルールがありません。morvek パッケージがインストールします (sudo apt install ./morvek_*.deb)。ビルドフォルダーからは次のとおりです:
    sudo cmake --install &lt;ビルドフォルダー&gt;
    sudo udevadm control --reload-rules &amp;&amp; sudo udevadm trigger
そのあと、プローブを接続し直してください。

プローブがない場合は morvek-demo をお試しください: エミュレートしたプローブと生成したトラフィックで、このウィンドウを試せます。</translation>
    </message>
    <message>
        <source>Samples lost: %1</source>
        <translation>失われたサンプル: %1</translation>
    </message>
    <message>
        <source>; may have been lost at %1 places</source>
        <translation>、失われた可能性がある箇所: %1</translation>
    </message>
    <message>
        <source>Warning: SDA and SCL are the same pin (FD%1); nothing can be decoded.</source>
        <translation>警告: SDA と SCL が同じピン (FD%1) です。何もデコードできません。</translation>
    </message>
    <message>
        <source>the bus is too fast for %1: choose %2 or more</source>
        <translation>バスが %1 には速すぎます: %2 以上を選んでください</translation>
    </message>
    <message>
        <source>the bus is too fast for %1</source>
        <translation>バスが %1 には速すぎます</translation>
    </message>
    <message>
        <source>no I2C transfers on SDA FD%1 and SCL FD%2; pins that toggle: %3</source>
        <translation>SDA FD%1 と SCL FD%2 に I2C の転送がありません。変化しているピン: %3</translation>
    </message>
    <message>
        <source>no I2C transfers on SDA FD%1 and SCL FD%2; pins that toggle: %3 (are SDA and SCL swapped?)</source>
        <translation>SDA FD%1 と SCL FD%2 に I2C の転送がありません。変化しているピン: %3 (SDA と SCL が逆ではありませんか?)</translation>
    </message>
    <message>
        <source>The capture was stopped: the disk of the log&apos;s temporary files (%1) is nearly full and the log has filled its memory. Free disk space, or save the log and clear it, then start again.</source>
        <translation>キャプチャを停止しました: ログの一時ファイルのディスク (%1) の空きがほとんどなく、ログがメモリーを使い切りました。ディスクの空きを作るか、ログを保存してクリアしてから、もう一度開始してください。</translation>
    </message>
    <message>
        <source>Capture Stopped</source>
        <translation>キャプチャ停止</translation>
    </message>
    <message>
        <source>Little disk space left in %1: the log is kept in memory</source>
        <translation>%1 のディスクの空きが少なくなりました: ログをメモリーに保持します</translation>
    </message>
    <message>
        <source>Disk space is back in %1: the log goes to its temporary file again</source>
        <translation>%1 のディスクの空きが戻りました: ログを再び一時ファイルに書き出します</translation>
    </message>
    <message>
        <source>Unsaved Log</source>
        <translation>未保存のログ</translation>
    </message>
    <message>
        <source>The log holds text that has not been saved.</source>
        <translation>ログに保存されていない内容があります。</translation>
    </message>
    <message>
        <source>Do you want to save it first?</source>
        <translation>先に保存しますか？</translation>
    </message>
    <message>
        <source>This is the log file being opened; choose another name</source>
        <translation>これは読み込み中のログファイルです。別の名前を選んでください</translation>
    </message>
    <message>
        <source>A recording is writing this file; choose another name</source>
        <translation>このファイルには記録が書き込み中です。別の名前を選んでください</translation>
    </message>
    <message>
        <source>The log shown is read from this file; choose another name</source>
        <translation>表示中のログはこのファイルから読んでいます。別の名前を選んでください</translation>
    </message>
    <message>
        <source>The rate cannot be kept beside the samples (%1): %2</source>
        <translation>サンプルレートをサンプルと一緒に保存できません (%1): %2</translation>
    </message>
    <message>
        <source>A raw file holds samples of one rate and one pair of pins: the recording stopped where they changed</source>
        <translation>生データファイルには1つのサンプルレートと1組のピンのサンプルしか入りません。それらが変わったところで記録を止めました</translation>
    </message>
    <message>
        <source>The decoder does not take %1 samples a second</source>
        <translation>デコーダは毎秒 %1 サンプルに対応していません</translation>
    </message>
    <message>
        <source>%1: raw samples decoded at %2 samples a second, SDA FD%3, SCL FD%4</source>
        <translation>%1: 生サンプルを毎秒 %2 サンプル、SDA FD%3、SCL FD%4 でデコードしました</translation>
    </message>
    <message>
        <source>%1: no rate is kept beside these raw samples; decoded at 923 kS/s, SDA FD0, SCL FD1</source>
        <translation>%1: この生サンプルにはサンプルレートが保存されていません。923 kS/s、SDA FD0、SCL FD1 でデコードしました</translation>
    </message>
    <message>
        <source>The capture&apos;s events cannot be read back from their temporary file: %1</source>
        <translation>取り込んだイベントを一時ファイルから読み戻せません: %1</translation>
    </message>
    <message>
        <source>Trigger at %1 (%2 s): %3</source>
        <translation>トリガー発生 %1 (%2 秒): %3</translation>
    </message>
    <message>
        <source>Samples a second of %1 (as recorded beside it):</source>
        <translation>%1 のサンプルレート (毎秒のサンプル数、ファイルの横に記録された値):</translation>
    </message>
    <message>
        <source>Samples a second of %1:</source>
        <translation>%1 のサンプルレート (毎秒のサンプル数):</translation>
    </message>
    <message>
        <source>Open Raw Samples</source>
        <translation>生サンプルを開く</translation>
    </message>
    <message>
        <source>Disk Limit for Samples</source>
        <translation>サンプルのディスク上限</translation>
    </message>
    <message>
        <source>Gigabytes of disk the waveform&apos;s samples may take (past it the oldest go):</source>
        <translation>波形のサンプルが使えるディスク容量 (GB、超えると古いものから消えます):</translation>
    </message>
    <message>
        <source>Open raw samples...</source>
        <translation>生サンプルを開く...</translation>
    </message>
    <message>
        <source>Save raw samples as...</source>
        <translation>生サンプルに名前を付けて保存...</translation>
    </message>
    <message>
        <source>Disk limit for samples...</source>
        <translation>サンプルのディスク上限...</translation>
    </message>
    <message>
        <source>Reading the samples...</source>
        <translation>サンプルを読み込んでいます...</translation>
    </message>
    <message>
        <source>Raw samples (*.raw);;All files (*)</source>
        <translation>生サンプル (*.raw);;すべてのファイル (*)</translation>
    </message>
    <message>
        <source>There are no samples to save there.</source>
        <translation>そこには保存するサンプルがありません。</translation>
    </message>
    <message>
        <source>The rate of these samples is not known.</source>
        <translation>このサンプルのサンプルレートが分かりません。</translation>
    </message>
    <message>
        <source>These samples come from captures of different rates or pins, and a file holds one of each. Put the markers A and B around the part to save.</source>
        <translation>このサンプルはサンプルレートまたはピンの異なるキャプチャーから成りますが、ファイルに入るのはそれぞれ一つだけです。保存する部分をマーカー A と B で挟んでください。</translation>
    </message>
    <message>
        <source>Save Raw Samples</source>
        <translation>生サンプルの保存</translation>
    </message>
    <message>
        <source>Value Change Dump (*.vcd)</source>
        <translation>Value Change Dump (*.vcd)</translation>
    </message>
    <message>
        <source>sigrok session (*.sr)</source>
        <translation>sigrok セッション (*.sr)</translation>
    </message>
    <message>
        <source>Saving the samples...</source>
        <translation>サンプルを保存しています...</translation>
    </message>
    <message>
        <source>Samples saved to %1: %2</source>
        <translation>サンプルを %1 に保存しました: %2</translation>
    </message>
    <message>
        <source>SMBus PEC</source>
        <translation>SMBus PEC チェック</translation>
    </message>
</context>
<context>
    <name>MorvekClass</name>
    <message>
        <source>2009/04/06 00:00:00
Ready</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>About Qt</source>
        <translation>Qtについて</translation>
    </message>
    <message>
        <source>CPU</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Clear Log</source>
        <translation>ログを消す</translation>
    </message>
    <message>
        <source>File(&amp;F)</source>
        <translation>ファイル(&amp;F)</translation>
    </message>
    <message>
        <source>Help(&amp;H)</source>
        <translation>ヘルプ(&amp;H)</translation>
    </message>
    <message>
        <source>Morvek</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Open(&amp;O)</source>
        <translation>開く(&amp;O)</translation>
    </message>
    <message>
        <source>Product Info</source>
        <translation>製品情報</translation>
    </message>
    <message>
        <source>SCL</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>SDA</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Save as(&amp;S)</source>
        <translation>名前を付けて保存(&amp;S)</translation>
    </message>
    <message>
        <source>Start</source>
        <translation>スタート</translation>
    </message>
    <message>
        <source>Word wrap</source>
        <translation>右端で折り返す</translation>
    </message>
</context>
<context>
    <name>WaveformView</name>
    <message>
        <source>%1 lost</source>
        <translation>%1 サンプル欠落</translation>
    </message>
    <message>
        <source>sample %1</source>
        <translation>サンプル %1</translation>
    </message>
    <message>
        <source>%1 samples apart</source>
        <translation>%1 サンプル離れています</translation>
    </message>
    <message>
        <source>about %1 lost</source>
        <translation>約 %1 サンプル欠落</translation>
    </message>
    <message>
        <source>Samples kept from %1 on</source>
        <translation>サンプルは %1 以降を保持</translation>
    </message>
    <message>
        <source>Samples kept from sample %1 on</source>
        <translation>サンプルはサンプル %1 以降を保持</translation>
    </message>
    <message>
        <source>Waveform: all eight pins</source>
        <translation>波形: 8 本のピンすべて</translation>
    </message>
    <message>
        <source>Waveform: time of day</source>
        <translation>波形: 時刻</translation>
    </message>
    <message>
        <source>+ and - or the wheel zoom, F fits all in, drag or Left and Right pan, End follows the newest samples, Shift with Left or Right moves the cursor, A and B set the markers there</source>
        <translation>+ と - またはホイールで拡大縮小、F で全体を表示、ドラッグか左右キーで移動、End で最新のサンプルに追従、Shift と左右キーでカーソルを移動、A と B でそこにマーカーを置きます</translation>
    </message>
</context>
<context>
    <name>morvek::DevicesPane</name>
    <message>
        <source>Address</source>
        <translation>アドレス</translation>
    </message>
    <message>
        <source>Kind (a guess)</source>
        <translation>種類 (推測)</translation>
    </message>
    <message>
        <source>Transfers</source>
        <translation>転送</translation>
    </message>
    <message>
        <source>Bytes written</source>
        <translation>書き込みバイト</translation>
    </message>
    <message>
        <source>Bytes read</source>
        <translation>読み出しバイト</translation>
    </message>
    <message>
        <source>Address NACKs</source>
        <translation>アドレス NACK</translation>
    </message>
    <message>
        <source>Data NACKs</source>
        <translation>データ NACK</translation>
    </message>
    <message>
        <source>First seen (s)</source>
        <translation>最初 (秒)</translation>
    </message>
    <message>
        <source>Last seen (s)</source>
        <translation>最後 (秒)</translation>
    </message>
    <message>
        <source>SCL (kHz)</source>
        <translation>SCL (kHz)</translation>
    </message>
    <message>
        <source>Longest stretch (µs)</source>
        <translation>最長ストレッチ (µs)</translation>
    </message>
    <message>
        <source>The kind of device its address commonly belongs to: any device may sit at any address</source>
        <translation>そのアドレスによくあるデバイスの種類です。どのデバイスもどのアドレスにも置けます</translation>
    </message>
    <message>
        <source>Pointer: guessed</source>
        <translation>ポインタ: 推測</translation>
    </message>
    <message>
        <source>Pointer: 8 bits</source>
        <translation>ポインタ: 8 ビット</translation>
    </message>
    <message>
        <source>Pointer: 16 bits</source>
        <translation>ポインタ: 16 ビット</translation>
    </message>
    <message>
        <source>No registers</source>
        <translation>レジスタなし</translation>
    </message>
    <message>
        <source>Registers: pick a device above</source>
        <translation>レジスタ: 上でデバイスを選んでください</translation>
    </message>
    <message>
        <source>Registers of %1: pointer width not known yet</source>
        <translation>%1 のレジスタ: ポインタ幅はまだ不明です</translation>
    </message>
    <message>
        <source>%1: no registers (a plain byte stream)</source>
        <translation>%1: レジスタなし (単なるバイト列)</translation>
    </message>
    <message>
        <source>Registers of %1: %2-bit pointer (guessed)</source>
        <translation>%1 のレジスタ: %2 ビットポインタ (推測)</translation>
    </message>
    <message>
        <source>Registers of %1: %2-bit pointer</source>
        <translation>%1 のレジスタ: %2 ビットポインタ</translation>
    </message>
    <message>
        <source>Device files</source>
        <translation>デバイスファイル</translation>
    </message>
    <message>
        <source>Files that name the registers of the devices at their addresses</source>
        <translation>各アドレスのデバイスのレジスタに名前を付けるファイル</translation>
    </message>
    <message>
        <source>No comparison</source>
        <translation>比較しない</translation>
    </message>
    <message>
        <source>Changed since now</source>
        <translation>今から変わったもの</translation>
    </message>
    <message>
        <source>Changed since the log&apos;s line</source>
        <translation>ログの行から変わったもの</translation>
    </message>
    <message>
        <source>Changed since a mark</source>
        <translation>マークから変わったもの</translation>
    </message>
    <message>
        <source>Changed between two marks</source>
        <translation>二つのマークの間で変わったもの</translation>
    </message>
    <message>
        <source>Tint the registers whose value differs between two moments</source>
        <translation>二つの時点で値が異なるレジスタに色を付けます</translation>
    </message>
    <message>
        <source>Load device file</source>
        <translation>デバイスファイルを読み込む</translation>
    </message>
    <message>
        <source>Device file: %1</source>
        <translation>デバイスファイル: %1</translation>
    </message>
    <message>
        <source>%1 names no address: there is no device to apply it to</source>
        <translation>%1 にはアドレスがありません。適用するデバイスがありません</translation>
    </message>
    <message>
        <source>Device file refused: %1</source>
        <translation>デバイスファイルを読み込めません: %1</translation>
    </message>
    <message>
        <source>Device files (*.device);;All files (*)</source>
        <translation>デバイスファイル (*.device);;すべてのファイル (*)</translation>
    </message>
    <message>
        <source>Load device file...</source>
        <translation>デバイスファイルを読み込む...</translation>
    </message>
    <message>
        <source>Forget the device files</source>
        <translation>デバイスファイルを外す</translation>
    </message>
    <message>
        <source>Device files (%1)</source>
        <translation>デバイスファイル (%1)</translation>
    </message>
    <message>
        <source>Device file left out: %1</source>
        <translation>デバイスファイルを読み込みませんでした: %1</translation>
    </message>
    <message>
        <source>Mark %1 at %2 s</source>
        <translation>マーク %1 (%2 秒)</translation>
    </message>
    <message>
        <source>Nothing captured yet to compare with</source>
        <translation>比較するキャプチャがまだありません</translation>
    </message>
    <message>
        <source>Put the log&apos;s cursor on a transfer&apos;s line first</source>
        <translation>先にログのカーソルを転送の行に置いてください</translation>
    </message>
    <message>
        <source>No trigger marks yet: View &gt; Trigger sets conditions that leave them</source>
        <translation>トリガーのマークがまだありません。表示 &gt; トリガーで条件を設定すると残ります</translation>
    </message>
    <message>
        <source>Two trigger marks are needed</source>
        <translation>トリガーのマークが二つ必要です</translation>
    </message>
    <message>
        <source>Differing: %1 between %2 s and %3 s</source>
        <translation>相違: %2 秒から %3 秒の間に %1 個</translation>
    </message>
    <message>
        <source>Differing: %1 since %2 s</source>
        <translation>相違: %2 秒から %1 個</translation>
    </message>
    <message>
        <source>; not known: %1 (their history no longer reaches back)</source>
        <translation>。不明: %1 個 (履歴がそこまで遡れません)</translation>
    </message>
    <message>
        <source>That mark&apos;s event is no longer in the log</source>
        <translation>そのマークのイベントはもうログにありません</translation>
    </message>
    <message>
        <source>%1 (device file)</source>
        <translation>%1 (デバイスファイル)</translation>
    </message>
</context>
<context>
    <name>morvek::FindBar</name>
    <message>
        <source>%1 matches</source>
        <translation>%1 件</translation>
    </message>
    <message>
        <source>%1 of %2 matches</source>
        <translation>%2 件中 %1 件目</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>閉じる</translation>
    </message>
    <message>
        <source>Counting... %1</source>
        <translation>数えています... %1</translation>
    </message>
    <message>
        <source>Find</source>
        <translation>検索</translation>
    </message>
    <message>
        <source>Invalid: %1</source>
        <translation>無効: %1</translation>
    </message>
    <message>
        <source>Match case</source>
        <translation>大文字と小文字を区別</translation>
    </message>
    <message>
        <source>Next</source>
        <translation>次へ</translation>
    </message>
    <message>
        <source>Not found</source>
        <translation>見つかりません</translation>
    </message>
    <message>
        <source>Previous</source>
        <translation>前へ</translation>
    </message>
    <message>
        <source>Regular expression</source>
        <translation>正規表現</translation>
    </message>
</context>
<context>
    <name>morvek::RegisterGridModel</name>
    <message>
        <source>Register %1: %2</source>
        <translation>レジスタ %1: %2</translation>
    </message>
    <message>
        <source>Writes: %1</source>
        <translation>書き込み: %1 回</translation>
    </message>
    <message>
        <source>, last at %1 s</source>
        <translation>、最後は %1 秒</translation>
    </message>
    <message>
        <source>Reads: %1</source>
        <translation>読み出し: %1 回</translation>
    </message>
    <message>
        <source>Changes, oldest first:</source>
        <translation>変化 (古い順):</translation>
    </message>
    <message>
        <source>%1 s  %2 written</source>
        <translation>%1 秒  %2 書き込み</translation>
    </message>
    <message>
        <source>%1 s  %2 read</source>
        <translation>%1 秒  %2 読み出し</translation>
    </message>
    <message>
        <source>%1 at %2 s</source>
        <translation>%2 秒に %1</translation>
    </message>
    <message>
        <source>not seen yet at %1 s</source>
        <translation>%1 秒にはまだ未確認</translation>
    </message>
    <message>
        <source>not known at %1 s: its history no longer reaches back so far</source>
        <translation>%1 秒の値は不明 (履歴がそこまで遡れません)</translation>
    </message>
    <message>
        <source>%1 now</source>
        <translation>現在 %1</translation>
    </message>
    <message>
        <source>Compared: %1, %2</source>
        <translation>比較: %1、%2</translation>
    </message>
    <message>
        <source>bit %1</source>
        <translation>ビット %1</translation>
    </message>
    <message>
        <source>bits %1:%2</source>
        <translation>ビット %1:%2</translation>
    </message>
</context>
<context>
    <name>morvek::SampleSaveJob</name>
    <message>
        <source>The save was given up</source>
        <translation>保存は中止されました</translation>
    </message>
    <message>
        <source>The samples were cleared before they were saved</source>
        <translation>保存する前にサンプルが消去されました</translation>
    </message>
    <message>
        <source>The oldest samples went before they were saved: the disk of their temporary file ran low</source>
        <translation>保存する前に最も古いサンプルが消えました: 一時ファイルのディスクの空きが足りません</translation>
    </message>
</context>
<context>
    <name>morvek::StatisticsWindow</name>
    <message>
        <source>Statistics</source>
        <translation>統計</translation>
    </message>
    <message>
        <source>SCL rate: median %1, range %2 to %3</source>
        <translation>SCL レート: 中央値 %1, 範囲 %2 から %3</translation>
    </message>
    <message>
        <source>SCL rate: no clock seen</source>
        <translation>SCL レート: クロックなし</translation>
    </message>
    <message>
        <source>SCL stuck low</source>
        <translation>SCL が Low のまま</translation>
    </message>
    <message>
        <source>SDA stuck low</source>
        <translation>SDA が Low のまま</translation>
    </message>
    <message>
        <source>address  transfers       read    written    NACKs</source>
        <translation>アドレス     転送数   読み出し   書き込み     NACK</translation>
    </message>
    <message>
        <source>bus busy: %1 %</source>
        <translation>バス使用率: %1 %</translation>
    </message>
    <message>
        <source>bus errors: %1</source>
        <translation>バスエラー: %1</translation>
    </message>
    <message>
        <source>byte cut by start</source>
        <translation>スタートで切れたバイト</translation>
    </message>
    <message>
        <source>byte cut by stop</source>
        <translation>ストップで切れたバイト</translation>
    </message>
    <message>
        <source>capture began inside a transfer: %1</source>
        <translation>転送の途中で始まったキャプチャ: %1</translation>
    </message>
    <message>
        <source>capture ended inside a transfer: %1</source>
        <translation>転送の途中で終わったキャプチャ: %1</translation>
    </message>
    <message>
        <source>longest clock stretch: %1 µs (at %2 s)</source>
        <translation>最長のクロックストレッチ: %1 µs (%2 秒)</translation>
    </message>
    <message>
        <source>longest clock stretch: none</source>
        <translation>最長のクロックストレッチ: なし</translation>
    </message>
    <message>
        <source>samples lost: %1</source>
        <translation>失われたサンプル: %1</translation>
    </message>
    <message>
        <source>samples may have been lost: up to %1</source>
        <translation>失われた可能性のあるサンプル: 最大 %1</translation>
    </message>
    <message>
        <source>samples: %1 (%2 s at %3 samples/s)</source>
        <translation>サンプル数: %1 (%2 秒, 毎秒 %3 サンプル)</translation>
    </message>
    <message>
        <source>time: %1 s (captures at several rates)</source>
        <translation>時間: %1 秒 (複数のレートのキャプチャ)</translation>
    </message>
    <message>
        <source>transfer without stop</source>
        <translation>ストップのない転送</translation>
    </message>
    <message>
        <source>transfers: %1</source>
        <translation>転送数: %1</translation>
    </message>
    <message>
        <source>SMBus PEC: %1 ok, %2 bad, %3 too short to hold one, %4 not checked (cut by an error or the capture)</source>
        <translation>SMBus PEC: 一致 %1, 不一致 %2, PEC を含むには短い転送 %3, 未検査 %4 (エラーまたは取り込みの端で途切れた転送)</translation>
    </message>
</context>
<context>
    <name>morvek::TriggerPane</name>
    <message>
        <source>%1 snapshots taken, the most asked for; later hits are only marked.</source>
        <translation>スナップショットを上限の %1 件取りました。以降のヒットはマークのみです。</translation>
    </message>
    <message>
        <source>Add</source>
        <translation>追加</translation>
    </message>
    <message>
        <source>Armed</source>
        <translation>待機中</translation>
    </message>
    <message>
        <source>Choose...</source>
        <translation>選択...</translation>
    </message>
    <message>
        <source>Clear marks</source>
        <translation>マークを消去</translation>
    </message>
    <message>
        <source>Condition</source>
        <translation>条件</translation>
    </message>
    <message>
        <source>Conditions (any one fires)</source>
        <translation>条件（いずれか一つで発火）</translation>
    </message>
    <message>
        <source>Folder of the snapshots</source>
        <translation>スナップショットのフォルダー</translation>
    </message>
    <message>
        <source>Hold-off:</source>
        <translation>ホールドオフ:</translation>
    </message>
    <message>
        <source>Mark it</source>
        <translation>マークする</translation>
    </message>
    <message>
        <source>Marks</source>
        <translation>マーク</translation>
    </message>
    <message>
        <source>Most snapshots:</source>
        <translation>スナップショットの上限:</translation>
    </message>
    <message>
        <source>Next mark</source>
        <translation>次のマーク</translation>
    </message>
    <message>
        <source>Next</source>
        <translation>次へ</translation>
    </message>
    <message>
        <source>No snapshots: cannot write to the folder %1: %2</source>
        <translation>スナップショットなし: フォルダー %1 に書き込めません: %2</translation>
    </message>
    <message>
        <source>On a hit</source>
        <translation>ヒット時の動作</translation>
    </message>
    <message>
        <source>Previous mark</source>
        <translation>前のマーク</translation>
    </message>
    <message>
        <source>Previous</source>
        <translation>前へ</translation>
    </message>
    <message>
        <source>Remove</source>
        <translation>削除</translation>
    </message>
    <message>
        <source>Snapshot not written: %1</source>
        <translation>スナップショットを書き込めませんでした: %1</translation>
    </message>
    <message>
        <source>Snapshot written: %1</source>
        <translation>スナップショットを書き込みました: %1</translation>
    </message>
    <message>
        <source>Snapshots to</source>
        <translation>スナップショットの保存先</translation>
    </message>
    <message>
        <source>Stop the capture after the time after the hit</source>
        <translation>ヒット後の時間が過ぎたらキャプチャを停止</translation>
    </message>
    <message>
        <source>Time after the hit:</source>
        <translation>ヒット後の時間:</translation>
    </message>
    <message>
        <source>Time before the hit:</source>
        <translation>ヒット前の時間:</translation>
    </message>
    <message>
        <source>Time</source>
        <translation>時刻</translation>
    </message>
    <message>
        <source>Triggered</source>
        <translation>トリガー発生</translation>
    </message>
    <message>
        <source>no limit</source>
        <translation>上限なし</translation>
    </message>
</context>
</TS>
