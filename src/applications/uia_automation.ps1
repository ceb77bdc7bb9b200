param([Parameter(Mandatory = $true)][string]$Payload)
$ErrorActionPreference = 'Stop'
[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding($false)

function Write-Reply($value, [int]$code) {
    [Console]::Out.Write(($value | ConvertTo-Json -Compress -Depth 8))
    exit $code
}

function Get-NameHash([string]$text) {
    $sha = [System.Security.Cryptography.SHA256]::Create()
    try { return [Convert]::ToBase64String($sha.ComputeHash([System.Text.Encoding]::UTF8.GetBytes($text))) }
    finally { $sha.Dispose() }
}

function Get-StartTicks($process) { return [string]$process.StartTime.ToUniversalTime().Ticks }

function Test-Grant($request) {
    $grants = [System.IO.File]::ReadAllText([string]$request.grantFile, [System.Text.Encoding]::UTF8) | ConvertFrom-Json
    $matching = @($grants | Where-Object {
        ([string]$_.id -ieq [string]$request.grantId) -and ($_.control -eq $true) -and ([string]$_.sha256 -ieq [string]$request.sha256)
    })
    if ($matching.Count -ne 1) { throw '软件授权已撤销或已变化' }
}

function Test-Process($process, $request, [string]$exe) {
    $file = $process.MainModule.FileName
    if (-not [string]::Equals($file, $exe, [System.StringComparison]::OrdinalIgnoreCase)) { throw '目标进程不属于已授权软件' }
    $hash = (Get-FileHash -LiteralPath $file -Algorithm SHA256).Hash
    if ($hash -ine [string]$request.sha256) { throw '软件已更新，请重新授权' }
    $wanted = [string]$request.startTicks
    if ($wanted -and ((Get-StartTicks $process) -ne $wanted)) { throw '目标进程已变化，请重新观察' }
}

try {
    $json = [System.Text.Encoding]::UTF8.GetString([Convert]::FromBase64String($Payload))
    $request = $json | ConvertFrom-Json
    $exe = ([string]$request.exe).Replace('\\?\UNC\', '\\').Replace('\\?\', '')
    Test-Grant $request

    if ($request.mode -eq 'windows') {
        $name = [System.IO.Path]::GetFileNameWithoutExtension($exe)
        $windows = @()
        foreach ($p in @(Get-Process -Name $name -ErrorAction SilentlyContinue)) {
            try { Test-Process $p $request $exe } catch { continue }
            if ($p.MainWindowHandle -ne 0) {
                $windows += [ordered]@{ processId = $p.Id; title = $p.MainWindowTitle; startTicks = (Get-StartTicks $p) }
            }
        }
        Write-Reply ([ordered]@{ ok = $true; windows = $windows }) 0
    }

    $target = Get-Process -Id ([int]$request.processId)
    Test-Process $target $request $exe

    $allowed = @{}
    $allowed[$target.Id] = $true
    $isAllowed = {
        param([int]$processId)
        if ($allowed.ContainsKey($processId)) { return $allowed[$processId] }
        $ok = $false
        try {
            $p = Get-Process -Id $processId
            if ([string]::Equals($p.MainModule.FileName, $exe, [System.StringComparison]::OrdinalIgnoreCase)) {
                $current = $processId
                for ($hop = 0; $hop -lt 16; $hop++) {
                    $record = Get-CimInstance Win32_Process -Filter "ProcessId = $current"
                    if ($null -eq $record) { break }
                    $parent = [int]$record.ParentProcessId
                    if ($parent -le 0) { break }
                    if ($parent -eq $target.Id) { $ok = $true; break }
                    $current = $parent
                }
            }
        } catch { $ok = $false }
        $allowed[$processId] = $ok
        return $ok
    }

    Add-Type -AssemblyName UIAutomationClient
    Add-Type -AssemblyName UIAutomationTypes
    if ($target.MainWindowHandle -eq 0) { throw '无法取得已授权软件窗口' }
    $root = [System.Windows.Automation.AutomationElement]::FromHandle($target.MainWindowHandle)
    if ($null -eq $root -or $root.Current.ProcessId -ne $target.Id) { throw '无法取得已授权软件窗口' }

    $walker = [System.Windows.Automation.TreeWalker]::ControlViewWalker
    $queue = New-Object System.Collections.Generic.Queue[object]
    $queue.Enqueue($root)
    $visited = 0
    $elements = New-Object System.Collections.ArrayList
    $matched = $null
    while ($queue.Count -gt 0 -and $visited -lt 512) {
        $element = $queue.Dequeue()
        $visited++
        if (-not (& $isAllowed $element.Current.ProcessId)) { continue }
        $runtimeId = ($element.GetRuntimeId() | ForEach-Object { [string]$_ }) -join ','
        if ($request.mode -eq 'act') {
            if ($runtimeId -eq [string]$request.runtimeId) { $matched = $element; break }
        } else {
            $protected = $element.Current.IsPassword
            if ($protected) { $fullName = '[受保护输入]' } else { $fullName = [string]$element.Current.Name }
            $nameHash = Get-NameHash $fullName
            $shown = $fullName
            if ($shown.Length -gt 100) { $shown = $shown.Substring(0, 100) }
            $value = ''
            $pattern = $null
            $hasValue = $element.TryGetCurrentPattern([System.Windows.Automation.ValuePattern]::Pattern, [ref]$pattern)
            if (-not $protected -and $hasValue) {
                try { $value = [string]$pattern.Current.Value } catch { $value = '' }
                if ($value.Length -gt 200) { $value = $value.Substring(0, 200) }
            }
            $unused = $null
            [void]$elements.Add([ordered]@{
                nameHash = $nameHash
                value = $value
                runtimeId = $runtimeId
                name = $shown
                controlType = $element.Current.ControlType.ProgrammaticName
                enabled = $element.Current.IsEnabled
                protected = $protected
                invoke = $element.TryGetCurrentPattern([System.Windows.Automation.InvokePattern]::Pattern, [ref]$unused)
                setValue = $hasValue
                select = $element.TryGetCurrentPattern([System.Windows.Automation.SelectionItemPattern]::Pattern, [ref]$unused)
            })
        }
        $child = $walker.GetFirstChild($element)
        while ($null -ne $child -and $queue.Count -lt 1024) {
            $queue.Enqueue($child)
            $child = $walker.GetNextSibling($child)
        }
    }

    if ($request.mode -eq 'inspect') {
        Write-Reply ([ordered]@{
            ok = $true; processId = $target.Id; startTicks = (Get-StartTicks $target); title = $target.MainWindowTitle
            elements = $elements.ToArray(); truncated = ($queue.Count -gt 0)
        }) 0
    }

    if ($null -eq $matched) { throw '控件已消失或超出观察范围，请重新观察' }
    $target.Refresh()
    Test-Process $target $request $exe
    if ($matched.Current.IsPassword -or -not $matched.Current.IsEnabled) { throw '禁止操作受保护或禁用控件' }
    if (((Get-NameHash ([string]$matched.Current.Name)) -cne [string]$request.expectedNameHash) -or
        ($matched.Current.ControlType.ProgrammaticName -cne [string]$request.expectedType)) { throw '控件内容已变化，请重新观察' }
    Test-Grant $request
    switch -CaseSensitive ([string]$request.action) {
        'invoke' { $matched.GetCurrentPattern([System.Windows.Automation.InvokePattern]::Pattern).Invoke() }
        'setValue' { $matched.GetCurrentPattern([System.Windows.Automation.ValuePattern]::Pattern).SetValue([string]$request.value) }
        'select' { $matched.GetCurrentPattern([System.Windows.Automation.SelectionItemPattern]::Pattern).Select() }
        default { throw '不支持的软件操作' }
    }
    Write-Reply ([ordered]@{ ok = $true; action = $request.action; processId = $target.Id; verificationRequired = $true }) 0
} catch {
    Write-Reply ([ordered]@{ ok = $false; error = $_.Exception.Message }) 1
}
